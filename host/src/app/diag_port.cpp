/*
 * Forwards the DiagPort interface to the process-wide diagnostics recorder. The class has no state
 * of its own: events, scrubbing and the launch id all go to diagnostics::global, and page records
 * to the web intake. Its real work is turning the port's field variants into the recorder's own
 * field values.
 */
#include "app/diag_port.h"

#include "app/panic_hook.h"
#include "diagnostics/global.h"

namespace app {

namespace {

class GlobalDiag final : public DiagPort {
public:
    void init_for_data_dir(const std::filesystem::path& data_dir) override {
        diagnostics::global::init(diagnostics::global::resolve_diag_dir(data_dir));
        // From now on a fatal signal can leave its record in the host log.
        panic::prepare_crash_record();
    }

    void emit(std::uint8_t level, std::string_view event, std::string_view msg, DiagFields fields) override {
        diagnostics::Fields out;
        for (auto& [key, value] : fields) {
            // `fields` was taken by value, so its strings can be moved out and not copied.
            diagnostics::FieldValue v = std::visit(
                [](auto&& x) -> diagnostics::FieldValue {
                    using T = std::decay_t<decltype(x)>;
                    if constexpr (std::is_same_v<T, std::nullptr_t>) return diagnostics::FieldValue::null();
                    else return diagnostics::FieldValue(std::move(x));
                },
                std::move(value));
            // When a key is given twice, the later value wins.
            out.insert_or_assign(key, std::move(v));
        }
        // The recorder takes the event before the level, the reverse of this method's order.
        diagnostics::global::emit(event, level, msg, std::move(out));
    }

    std::string scrub(std::string_view text) override { return diagnostics::global::scrub(text); }

    std::string launch_id() override { return diagnostics::global::LAUNCH_ID(); }

    void ingest_web(const std::vector<diagnostics::web_intake::WebRecord>& records) override {
        diagnostics::web_intake::ingest_global(records);
    }
};

}  // namespace

DiagPort& global_diag() {
    // Built on the first call; the language makes that initialisation happen once even with
    // several threads.
    static GlobalDiag diag;
    return diag;
}

}  // namespace app
