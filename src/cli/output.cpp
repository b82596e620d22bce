#include "cli/output.h"

namespace cli {

int writeJsonEnvelope(Context& ctx, std::string_view command, int indent,
                      const std::function<void(core::JsonWriter&)>& data, bool ok) {
    core::JsonWriter w(indent);
    w.beginObject();
    w.member("command", command);
    w.key("data");
    data(w);
    w.member("ok", ok);
    w.endObject();
    if (!w.ok()) {
        err(ctx, "Error encoding JSON: json: unsupported value: NaN or infinity\n");
        return 3;
    }
    w.str().push_back('\n');
    out(ctx, w.str());
    return 0;
}

void out(Context& ctx, std::string_view text) { std::fwrite(text.data(), 1, text.size(), ctx.out); }
void err(Context& ctx, std::string_view text) { std::fwrite(text.data(), 1, text.size(), ctx.err); }

}  // namespace cli
