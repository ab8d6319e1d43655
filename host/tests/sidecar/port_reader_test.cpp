// The standard-output reader and the port wait, fed through a pipe as the service's output.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "sidecar/launch.h"
#include "support.h"

namespace {

using namespace std::chrono_literals;

// Closes only its write end: the tests hand the read end to parse_port_from_stdout, and nothing
// here closes it.
struct Pipe {
    int read_end = -1, write_end = -1;
    Pipe() {
        int fds[2];
        // If this fails both ends stay -1, so write() returns false and the destructor closes
        // nothing.
        if (::pipe2(fds, O_CLOEXEC) == 0) {
            read_end = fds[0];
            write_end = fds[1];
        }
    }
    ~Pipe() {
        if (write_end >= 0) ::close(write_end);
    }
    // Loops because a pipe may take only part of the bytes at once. It blocks while the pipe is
    // full and gives false on an error.
    bool write(std::string_view bytes) {
        while (!bytes.empty()) {
            ssize_t n = ::write(write_end, bytes.data(), bytes.size());
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }
    void close_writer() {
        ::close(write_end);
        // Keeps the destructor from closing the same number again, which by then may belong to
        // another descriptor.
        write_end = -1;
    }
};

TEST(PortReader, LinesBeforeAndAfterThePortAreLoggedAndOnlyTheFirstRealPortCounts) {
    sidecar_test::Recorded rec;
    Pipe p;
    // Port 0 is passed over, 4100 is returned, and 4200 comes too late to count. The carriage
    // return must not show in the logged line.
    ASSERT_TRUE(p.write("warming up\r\nSIDECAR_PORT=0\nSIDECAR_PORT=4100\nSIDECAR_PORT=4200\n"));
    auto port = sidecar::parse_port_from_stdout(p.read_end, 5s);
    ASSERT_TRUE(port.has_value());
    EXPECT_EQ(*port, 4100);
    // Written once the port has been returned, so it is logged only if reading goes on after that.
    ASSERT_TRUE(p.write("after the port\n"));
    p.close_writer();
    // Five records: the four lines written first and the one after the port.
    ASSERT_TRUE(rec.wait_for("sidecar.stdout", 5));
    std::vector<std::string> console;
    for (const auto& l : rec.console())
        if (l.starts_with("[sidecar] ")) console.push_back(l);
    EXPECT_EQ(console, (std::vector<std::string>{"[sidecar] warming up", "[sidecar] SIDECAR_PORT=0",
                                                 "[sidecar] SIDECAR_PORT=4100", "[sidecar] SIDECAR_PORT=4200",
                                                 "[sidecar] after the port"}));
    auto recs = rec.events("sidecar.stdout");
    EXPECT_EQ(recs[0].level, 20);
    EXPECT_EQ(recs[0].msg, "sidecar stdout line");
}

TEST(PortReader, ClosedOutputAndDeadlineAreTold) {
    {
        Pipe p;
        // With no writer left the reader meets the end of the output at once, long before the 5 s
        // limit, which the error still carries.
        p.close_writer();
        auto port = sidecar::parse_port_from_stdout(p.read_end, 5s);
        ASSERT_FALSE(port.has_value());
        EXPECT_TRUE(port.error().disconnected);
        EXPECT_EQ(port.error().timeout, 5s);
    }
    {
        Pipe p;
        // The write end stays open and silent, so only the deadline can end this wait.
        auto port = sidecar::parse_port_from_stdout(p.read_end, 100ms);
        ASSERT_FALSE(port.has_value());
        EXPECT_FALSE(port.error().disconnected);
        EXPECT_GE(port.error().elapsed, 100ms);
    }
}

TEST(PortReader, ALineThatIsNotUtf8EndsTheWaitButThePipeIsStillDrained) {
    sidecar_test::Recorded rec;
    Pipe p;
    // The byte 0xff never occurs in UTF-8. The wait ends as disconnected although the write end is
    // still open.
    ASSERT_TRUE(p.write("fine\n\xff\xfe broken\n"));
    auto port = sidecar::parse_port_from_stdout(p.read_end, 5s);
    ASSERT_FALSE(port.has_value());
    EXPECT_TRUE(port.error().disconnected);
    // The service keeps writing (a port line too, now ignored): far more than a pipe holds. If the
    // reader had stopped reading, this write would block; if it had closed the pipe, it would fail.
    std::atomic<bool> wrote{false};
    std::thread writer([&] {
        std::string chunk(64 * 1024, 'x');
        chunk.back() = '\n';
        bool ok = true;
        // 32 chunks of 64 KiB make 2 MiB, each chunk a single line.
        for (int i = 0; i < 32 && ok; ++i) ok = p.write(chunk);
        ok = ok && p.write("SIDECAR_PORT=4300\n");
        wrote = ok;
    });
    writer.join();
    EXPECT_TRUE(wrote.load());
    p.close_writer();
    // A line that is not logged gives no signal to wait for, so a stray record gets a moment to
    // appear.
    std::this_thread::sleep_for(50ms);
    // Only the line before the broken one was logged.
    EXPECT_EQ(rec.events("sidecar.stdout").size(), 1u);
}

}  // namespace
