#pragma once
// The values the update checks of installed applications pass between them: where an application's
// updates come from, one update found, a whole run's report, an application chosen for checking and
// the result of checking it. Update and Report are what callers get back and have a JSON form;
// Candidate and Outcome stay inside a run.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "MiratCore/Cleanup/Uninstall.hpp"
#include "MiratCore/Foundation/SelfUpdate.hpp"
#include "Support/Date.hpp"

namespace mirat::AppUpdates {

enum class Source { appStore, sparkle, velko, testFlight };

// Exactly "appStore", "sparkle", "velko" or "testFlight" (letter case counts); anything else is none.
std::optional<Source> sourceFromRaw(std::string_view raw);
std::string_view rawValue(Source source);

// In JSON a source is its raw text; any other text fails the decoding.
void to_json(nlohmann::json& j, const Source& s);
void from_json(const nlohmann::json& j, Source& s);

struct Update {
    std::string name;
    std::string path;
    std::string installed;
    std::string available;
    Source source = Source::appStore;
    std::optional<std::string> link;
    std::optional<SelfUpdate::Release> release;  // only on the host application's own update

    const std::string& id() const { return path; }
    bool operator==(const Update&) const = default;
};
// "link" and "release" are written only when present; the other five keys are required when read.
void to_json(nlohmann::json& j, const Update& u);
void from_json(const nlohmann::json& j, Update& u);

struct Report {
    support::Date date;
    std::vector<Update> updates;
    std::int64_t checked = 0;
    std::int64_t notChecked = 0;
    std::vector<std::string> failed;
    std::vector<std::string> tooNew;
    // A run always sets it; a report read back without the key has none and writes none.
    std::optional<std::vector<std::string>> testFlight;

    bool operator==(const Report&) const = default;
};
void to_json(nlohmann::json& j, const Report& r);
void from_json(const nlohmann::json& j, Report& r);

struct Candidate {
    Uninstall::App app;
    std::optional<std::string> build;  // CFBundleVersion when it is a text
    Source source = Source::appStore;
    std::optional<std::string> feed;   // the https appcast address, only with sparkle

    bool operator==(const Candidate&) const = default;
};

// The result of checking one candidate: one of five cases, the last four naming the application.
struct Outcome {
    struct Failed {
        std::string name;
        bool operator==(const Failed&) const = default;
    };
    struct TooNew {
        std::string name;
        bool operator==(const TooNew&) const = default;
    };
    struct Unchecked {
        std::string name;
        bool operator==(const Unchecked&) const = default;
    };
    struct None {
        bool operator==(const None&) const = default;
    };

    std::variant<Update, Failed, TooNew, Unchecked, None> value{None{}};

    static Outcome update(Update u) { return {std::move(u)}; }
    static Outcome failed(std::string name) { return {Failed{std::move(name)}}; }
    static Outcome tooNew(std::string name) { return {TooNew{std::move(name)}}; }
    static Outcome unchecked(std::string name) { return {Unchecked{std::move(name)}}; }
    static Outcome none() { return {None{}}; }

    bool operator==(const Outcome&) const = default;
};

}  // namespace mirat::AppUpdates

template <>
struct std::hash<mirat::AppUpdates::Source> {
    std::size_t operator()(mirat::AppUpdates::Source s) const noexcept;
};

template <>
struct std::hash<mirat::AppUpdates::Update> {
    std::size_t operator()(const mirat::AppUpdates::Update& u) const noexcept;
};
