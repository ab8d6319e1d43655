// The diagnostics bundle's health request: what it sends, what it keeps of a reply, and that
// every failure gives the unreachable object instead of an error.
#include <gtest/gtest.h>

#include <chrono>

#include "scripted_server.h"
#include "sidecar/health_snapshot.h"

namespace {

namespace health = sidecar::health;
using nlohmann::json;
using sidecar_test::ScriptedServer;
using namespace std::chrono_literals;

// A braced list of pairs that start with a string becomes a JSON object in nlohmann::json.
// Comparison is by content, so the spacing of a reply does not matter.
const json kUnreachable = {{"unreachable", true}};

std::string reply_with(const std::string& status, const std::string& body) {
    return "HTTP/1.1 " + status + "\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// The body runs from the first blank line to the next one or the end, and nothing in the header
// lines is consulted. The chunked case therefore leaves "7", the object and "0" together, which is
// not one JSON value. The bytes C2 A0 are a no-break space, which a JSON parser does not skip, so
// the trimming has to remove it. The 500 nested arrays are valid JSON and fail on depth alone.
TEST(HealthReply, KeepsTheBodyAfterTheFirstBlankLineWhateverTheStatus) {
    struct Case {
        const char* name;
        std::string bytes;
        json expected;
    } cases[] = {
        {"ok envelope", reply_with("200 OK", R"({"success":true,"data":{"audio_files_count":3},"error":null})"),
         json::parse(R"({"success":true,"data":{"audio_files_count":3},"error":null})")},
        {"error envelope kept as it came", reply_with("401 Unauthorized", R"({"success":false,"data":null,"error":"unauthorized"})"),
         json::parse(R"({"success":false,"data":null,"error":"unauthorized"})")},
        {"white space around the body", "HTTP/1.1 200 OK\r\n\r\n \t\n{\"a\":1}\n\xC2\xA0", json{{"a", 1}}},
        {"text after a second blank line is ignored", "HTTP/1.1 200 OK\r\n\r\n[1,2]\r\n\r\ntrailing junk", json{1, 2}},
        {"invalid UTF-8 is replaced, not refused", "HTTP/1.1 200 OK\r\n\r\n\"a\xFF\"", json("a\xEF\xBF\xBD")},
        {"a scalar body is a snapshot too", "HTTP/1.1 200 OK\r\n\r\n42", json(42)},
        {"no blank line", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n{}", kUnreachable},
        {"empty body", "HTTP/1.1 204 No Content\r\n\r\n", kUnreachable},
        {"chunked body", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n7\r\n{\"a\":1}\r\n0\r\n\r\n", kUnreachable},
        {"truncated body", "HTTP/1.1 200 OK\r\n\r\n{\"data\":{\"audio_files_c", kUnreachable},
        {"nesting too deep to write back", "HTTP/1.1 200 OK\r\n\r\n" + std::string(500, '[') + std::string(500, ']'),
         kUnreachable},
        {"nothing at all", "", kUnreachable},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(health::parse_reply(c.bytes), c.expected) << c.name;
    }
}

TEST(HealthSnapshot, SendsOneRequestWithTheBearerTokenAndClosesTheConnection) {
    const std::string body = R"({"success":true,"data":{"device":"cpu","fts5_row_count":2},"error":null})";
    ScriptedServer server({{reply_with("200 OK", body)}});
    EXPECT_EQ(health::snapshot(server.port(), "t0k3n"), json::parse(body));
    ASSERT_EQ(server.requests().size(), 1u);
    // Comparing the whole request fixes the order of the header lines and shows that no others are
    // sent.
    EXPECT_EQ(server.requests()[0],
              "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer t0k3n\r\nConnection: close\r\n\r\n");
}

TEST(HealthSnapshot, AServiceThatRefusesTheTokenIsStoredAsItAnswered) {
    const std::string body = R"({"success":false,"data":null,"error":"unauthorized"})";
    ScriptedServer server({{reply_with("401 Unauthorized", body)}});
    EXPECT_EQ(health::snapshot(server.port(), "wrong"), json::parse(body));
}

TEST(HealthSnapshot, AReplyOverTheCapIsCutAndThenDoesNotParse) {
    // A valid JSON body that ends just past the cap: what fits is not JSON.
    std::string filler(health::REPLY_CAP, 'x');
    // The wrapping adds ten bytes to a filler that already fills the cap, and the header lines
    // take room too, so the cut falls inside the string and leaves it unterminated.
    std::string body = "{\"pad\":\"" + filler + "\"}";
    ScriptedServer server({{reply_with("200 OK", body)}});
    EXPECT_EQ(health::snapshot(server.port(), "t"), kUnreachable);
    // The same reply just under the cap parses.
    std::string small = "{\"pad\":\"" + std::string(health::REPLY_CAP - 200, 'x') + "\"}";
    std::string reply = reply_with("200 OK", small);
    // Headers and body are measured together here. The 200 spare bytes have to hold the header
    // lines and the ten bytes of JSON around the filler.
    ASSERT_LT(reply.size(), health::REPLY_CAP);
    ScriptedServer fits({{reply}});
    EXPECT_EQ(health::snapshot(fits.port(), "t")["pad"].get<std::string>().size(), health::REPLY_CAP - 200);
}

TEST(HealthSnapshot, NoPortNoConnectionAndANoAnswerAllGiveTheUnreachableObject) {
    EXPECT_EQ(health::snapshot(0, "t"), kUnreachable);

    // The server is destroyed at the end of the inner scope, which leaves a port number that was
    // valid a moment ago but has no listener.
    std::uint16_t closed;
    {
        ScriptedServer gone({});
        closed = gone.port();
    }
    EXPECT_EQ(health::snapshot(closed, "t"), kUnreachable);

    // This connection succeeds but brings no bytes, which must end the same way as a refused one.
    ScriptedServer silent({{"", 0ms, true}});
    EXPECT_EQ(health::snapshot(silent.port(), "t"), kUnreachable);
}

TEST(HealthSnapshot, AServiceThatKeepsTheConnectionOpenIsReadUntilTheReadLimit) {
    // Answers at once but never closes: the read time-out ends the reading and what arrived counts.
    ScriptedServer lingering({{reply_with("200 OK", R"({"data":{"audio_files_count":5}})"), 0ms, false, 2000ms}});
    health::Limits limits{500ms, 300ms};
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(health::snapshot(lingering.port(), "t", limits), json::parse(R"({"data":{"audio_files_count":5}})"));
    auto took = std::chrono::steady_clock::now() - started;
    // The lower bound shows that reading went on after the full reply had arrived; stopping at
    // Content-Length would take almost no time. The upper bound stays below the 2000 ms for which
    // the server is scripted to linger, so it was the client that ended the wait.
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 1900ms);
}

}  // namespace
