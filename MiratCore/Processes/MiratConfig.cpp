/*
 * Supplies the process classifier's settings from config.json or, failing that, from a built-in
 * set, and converts them to and from JSON.
 */
#include "MiratCore/Processes/MiratConfig.hpp"

#include "MiratCore/Foundation/MiratStore.hpp"
#include "Support/Files.hpp"

namespace mirat {

const MiratConfig& MiratConfig::defaults() {
    // Built once on first use and shared by reference; the lists are positional, so their order
    // must follow the fields in the struct.
    static const MiratConfig config{
        {"claude", "codex", "gemini", "aider", "opencode", "goose", "cursor-agent", "amp", "qwen", "ollama",
         "llama-server", "claude-ios-sim"},
        {"@anthropic-ai/claude-code", "claude-code/cli", "@openai/codex", "@google/gemini-cli", "aider-chat",
         "bin/aider"},
        {"Claude", "ChatGPT", "Codex", "Cursor", "LM Studio", "Ollama", "Windsurf", "Perplexity", "Copilot", "Zed"},
        {"com.ombel.VelkoMirat", "com.apple.finder"},
        std::nullopt,
    };
    return config;
}

MiratConfig MiratConfig::load() {
    auto bytes = support::files::readFile(MiratStore::path("config.json"));
    if (!bytes) return defaults();
    try {
        // The conversion fills a fresh object, so when a later list is bad the ones already read
        // are discarded with it. An empty list in a valid file stays empty and is not replaced by
        // the default one.
        return support::json::parse(*bytes).get<MiratConfig>();
    } catch (const std::exception&) {
        return defaults();
    }
}

void to_json(nlohmann::json& j, const MiratConfig& c) {
    j = nlohmann::json::object();
    j["agentCommands"] = c.agentCommands;
    j["agentArgumentMarkers"] = c.agentArgumentMarkers;
    j["aiApps"] = c.aiApps;
    j["neverSuggest"] = c.neverSuggest;
    support::json::putOptional(j, "projectRoots", c.projectRoots);
}

void from_json(const nlohmann::json& j, MiratConfig& c) {
    // A file holding valid JSON of another kind, such as [], is refused here, and load() then
    // returns the defaults.
    if (!j.is_object()) throw support::Error("the configuration is not an object");
    support::json::required(j, "agentCommands", c.agentCommands);
    support::json::required(j, "agentArgumentMarkers", c.agentArgumentMarkers);
    support::json::required(j, "aiApps", c.aiApps);
    support::json::required(j, "neverSuggest", c.neverSuggest);
    support::json::optional(j, "projectRoots", c.projectRoots);
}

}  // namespace mirat
