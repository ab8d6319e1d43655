// What the page sends the host: the IPC path, the JSON argument object read through the
// argument accessors, and a batch of web diagnostics records. The input is "path\nbody".
#include <cstddef>
#include <cstdint>
#include <string>

#include "app/command_args.h"
#include "app/ipc_wire.h"
#include "diagnostics/redact.h"
#include "diagnostics/web_intake.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const size_t nl = text.find('\n');
  const std::string path = text.substr(0, nl);
  const std::string body = nl == std::string::npos ? "" : text.substr(nl + 1);
  const std::string name = app::ipc_command_from_path(path);
  // Texts from the page are scrubbed of private paths before they are recorded.
  static const diagnostics::redact::Redactor redactor("fuzz-salt");
  (void)redactor.scrub(text, {"/home/someone/Sounds", "/"});
  (void)app::unknown_command_reply(name);

  auto args = app::Json::parse(body, nullptr, false);
  if (args.is_discarded()) {
    (void)app::bad_body_reply(name, "not JSON");
    return 0;
  }
  (void)app::describe_json(args);
  if (!args.is_object()) return 0;
  const app::Args a(name, args);
  for (const char* key : {"paths", "fileId", "requestId", "gen", "payload", "records", "dest", "cmd", "enabled"}) {
    (void)a.string(key);
    (void)a.boolean(key);
    (void)a.u64(key);
    (void)a.i64(key);
    (void)a.f64(key);
    (void)a.optional_u64(key);
    (void)a.strings(key);
    (void)a.array(key);
    (void)a.value(key);
  }
  if (args.contains("records")) {
    const nlohmann::json records = nlohmann::json::parse(args["records"].dump(), nullptr, false);
    if (auto batch = diagnostics::web_intake::decode_batch(records)) {
      for (const auto& r : *batch) {
        (void)diagnostics::web_intake::accepted_event(r.event);
        (void)diagnostics::web_intake::level_value(r.level);
        (void)diagnostics::web_intake::is_exact_utc_millis(r.ts);
      }
    }
  }
  return 0;
}
