#pragma once

#include "core/error.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace morcela::support {

// A .mo file that cannot be read or is not a well-formed catalogue.
class MoFormatError : public InputError {
public:
    using InputError::InputError;
};

// The gettext plural rule of a catalogue: how many forms, and the C expression of n
// that picks one. Evaluation is total: division by zero gives 0, never a crash.
class PluralRule {
public:
    // The germanic rule: nplurals=2; plural=(n != 1).
    PluralRule();

    // Parses a plural expression; nullopt when it is malformed or nplurals is out of range.
    static std::optional<PluralRule> parse(std::string_view expression, int nplurals);

    // Parses the value of a Plural-Forms header ("nplurals=3; plural=...;").
    static std::optional<PluralRule> from_header(std::string_view plural_forms);

    int nplurals() const { return nplurals_; }
    // The form index for n, always within [0, nplurals).
    int index(long n) const;

    struct Node;

private:
    std::shared_ptr<const Node> root_;
    int nplurals_ = 2;
};

// One GNU .mo catalogue held in memory. Keys are message ids, or "context\x04id"
// for messages with a context; plural entries are keyed by their singular id.
class MoCatalogue {
public:
    // Parses a whole .mo image; throws MoFormatError when it is malformed.
    // origin names the source in error and log texts.
    static MoCatalogue from_bytes(std::string_view data, const std::string& origin = "<memory>");
    // Reads and parses a .mo file; throws MoFormatError when unreadable or malformed.
    static MoCatalogue from_file(const std::filesystem::path& path);

    // The translation forms of key (one for a singular entry), or nullptr.
    const std::vector<std::string>* find(std::string_view key) const;
    // The value of one header field ("Plural-Forms"), if present.
    std::optional<std::string> header(std::string_view field) const;

    const PluralRule& plural_rule() const { return plural_; }
    std::size_t size() const { return entries_.size(); }
    const std::string& origin() const { return origin_; }

private:
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    std::unordered_map<std::string, std::vector<std::string>, Hash, std::equal_to<>> entries_;
    std::string header_;
    PluralRule plural_;
    std::string origin_;
};

// The catalogue a language answers from: a chain of .mo catalogues, most specific
// first. The empty chain answers every lookup with the English text.
class Catalogue {
public:
    Catalogue() = default;
    explicit Catalogue(std::vector<std::shared_ptr<const MoCatalogue>> chain);

    bool empty() const { return chain_.empty(); }
    const std::vector<std::shared_ptr<const MoCatalogue>>& chain() const { return chain_; }

    // True when some catalogue of the chain translates message (in context, if given).
    bool contains(std::string_view context, std::string_view message) const;
    bool contains(std::string_view message) const;

    std::string gettext(std::string_view message) const;
    std::string pgettext(std::string_view context, std::string_view message) const;
    std::string ngettext(std::string_view singular, std::string_view plural, long n) const;
    std::string npgettext(std::string_view context, std::string_view singular, std::string_view plural,
                          long n) const;

private:
    const std::vector<std::string>* find(std::string_view key, const MoCatalogue** owner = nullptr) const;
    std::string plural_lookup(const std::string& key, std::string_view singular, std::string_view plural,
                              long n) const;

    std::vector<std::shared_ptr<const MoCatalogue>> chain_;
};

// "context\x04message", the gettext key of a message with a context.
std::string context_key(std::string_view context, std::string_view message);

}  // namespace morcela::support
