/*
 * Reads gettext .mo files and answers message lookups over a chain of them, including the choice
 * of plural form. from_file hands the bytes to from_bytes, which takes each string through
 * MoReader's bounds checks and stores entries, header and plural rule. The rule's expression is
 * parsed once into an immutable node tree, which evaluate walks for each count. A chain asks its
 * catalogues in order, and the first that has the key answers with its own plural rule. A
 * malformed file raises MoFormatError, while a bad plural rule or a missing message falls back to
 * a default.
 */
#include "support/mo_catalogue.hpp"

#include "core/log.hpp"

#include <cctype>
#include <climits>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace morcela::support {
namespace {

const core::Logger& logger() { return core::get_logger("morcela.support.mo_catalogue"); }

constexpr std::uint32_t MO_MAGIC = 0x950412deu;
// Limits on what a catalogue may ask of the parser. The length limit also bounds the recursion of
// evaluate: a chain such as n+n+n deepens the tree by one level per operator without adding to the
// depth that DepthGuard counts.
constexpr std::size_t MAX_PLURAL_EXPRESSION = 1000;
constexpr int MAX_PLURAL_DEPTH = 64;
constexpr int MAX_NPLURALS = 100;

std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

}  // namespace

// ---- plural expressions ------------------------------------------------------

struct PluralRule::Node {
    // The kind decides which fields count: Number uses value, Var none, Not a, Binary op with a
    // and b, and Ternary a as condition, b as yes and c as no. evaluate dereferences those
    // children unchecked, so a new node must have them set.
    enum class Kind { Number, Var, Not, Binary, Ternary } kind = Kind::Number;
    long long value = 0;
    std::string op;
    std::shared_ptr<const Node> a, b, c;
};

namespace {

using NodePtr = std::shared_ptr<const PluralRule::Node>;
using Kind = PluralRule::Node::Kind;

// Recursive descent over the C subset of gettext plural expressions, lowest
// precedence first: ?: || && ==,!= <,<=,>,>= +,- *,/,% ! primary.
class ExpressionParser {
public:
    explicit ExpressionParser(std::string_view text) : text_(text) {}

    NodePtr parse() {
        NodePtr root = ternary();
        skip_space();
        // Without this check "n 1" would be accepted as "n" and the rest silently ignored.
        if (pos_ != text_.size()) throw std::runtime_error("unexpected text");
        return root;
    }

private:
    // Counts nested ternary() and unary() calls, the two points through which the grammar
    // recurses. A pair of parentheses costs two levels, so n inside 31 pairs reaches depth 64 and
    // parses, while 32 pairs throw.
    struct DepthGuard {
        explicit DepthGuard(int& depth) : depth_(depth) {
            if (++depth_ > MAX_PLURAL_DEPTH) throw std::runtime_error("expression nested too deeply");
        }
        ~DepthGuard() { --depth_; }
        int& depth_;
    };

    void skip_space() {
        while (pos_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[pos_]))) ++pos_;
    }

    // Moves past blanks even when the token does not match; the token itself is consumed only on a
    // match.
    bool accept(std::string_view token) {
        skip_space();
        if (text_.substr(pos_, token.size()) != token) return false;
        pos_ += token.size();
        return true;
    }

    // Matches one of the operators at the cursor, longest first.
    std::string take_operator(std::initializer_list<std::string_view> ops) {
        skip_space();
        std::string_view best;
        for (auto op : ops)
            if (op.size() > best.size() && text_.substr(pos_, op.size()) == op) best = op;
        // Empty tells left_assoc that no operator of its level follows. The cursor has then moved
        // over blanks only, so a looser level can try its own operators.
        if (best.empty()) return {};
        pos_ += best.size();
        return std::string(best);
    }

    static NodePtr binary(std::string op, NodePtr a, NodePtr b) {
        auto node = std::make_shared<PluralRule::Node>();
        node->kind = Kind::Binary;
        node->op = std::move(op);
        node->a = std::move(a);
        node->b = std::move(b);
        return node;
    }

    NodePtr ternary() {
        DepthGuard guard(depth_);
        NodePtr cond = logical_or();
        if (!accept("?")) return cond;
        // Both branches recurse, so the operator groups to the right: "n==1 ? 0 : n==2 ? 1 : 2"
        // reads as n==1 ? 0 : (n==2 ? 1 : 2).
        NodePtr yes = ternary();
        if (!accept(":")) throw std::runtime_error("missing ':'");
        NodePtr no = ternary();
        auto node = std::make_shared<PluralRule::Node>();
        node->kind = Kind::Ternary;
        node->a = std::move(cond);
        node->b = std::move(yes);
        node->c = std::move(no);
        return node;
    }

    // Parses one precedence level: an operand from the next tighter level, then operator and
    // operand pairs folded to the left. So 7-2-1 becomes (7-2)-1 = 4, not 7-(2-1) = 6.
    template <typename Next>
    NodePtr left_assoc(Next next, std::initializer_list<std::string_view> ops) {
        NodePtr left = (this->*next)();
        for (;;) {
            std::string op = take_operator(ops);
            if (op.empty()) return left;
            left = binary(std::move(op), std::move(left), (this->*next)());
        }
    }

    // Each level takes its operands from the one below it, which puts the precedence into the
    // tree: in "n%10==1 && n%100!=11" the % nodes lie under the comparisons and those under &&.
    NodePtr logical_or() { return left_assoc(&ExpressionParser::logical_and, {"||"}); }
    NodePtr logical_and() { return left_assoc(&ExpressionParser::equality, {"&&"}); }
    NodePtr equality() { return left_assoc(&ExpressionParser::relational, {"==", "!="}); }
    NodePtr relational() { return left_assoc(&ExpressionParser::additive, {"<", "<=", ">", ">="}); }
    NodePtr additive() { return left_assoc(&ExpressionParser::multiplicative, {"+", "-"}); }
    NodePtr multiplicative() { return left_assoc(&ExpressionParser::unary, {"*", "/", "%"}); }

    NodePtr unary() {
        DepthGuard guard(depth_);
        skip_space();
        // "!=" is not a negation. Where an operand is expected it falls through to primary(),
        // which rejects it.
        if (text_.substr(pos_, 1) == "!" && text_.substr(pos_, 2) != "!=") {
            ++pos_;
            auto node = std::make_shared<PluralRule::Node>();
            node->kind = Kind::Not;
            node->a = unary();
            return node;
        }
        return primary();
    }

    NodePtr primary() {
        skip_space();
        if (pos_ >= text_.size()) throw std::runtime_error("unexpected end");
        const char ch = text_[pos_];
        if (ch == '(') {
            ++pos_;
            NodePtr inner = ternary();
            if (!accept(")")) throw std::runtime_error("missing ')'");
            return inner;
        }
        auto node = std::make_shared<PluralRule::Node>();
        if (ch == 'n') {
            ++pos_;
            // The only name is a lone n; "n1" or "nplurals" must fail here instead of being read
            // as n with text left over.
            if (pos_ < text_.size() && (std::isalnum(static_cast<unsigned char>(text_[pos_])) || text_[pos_] == '_'))
                throw std::runtime_error("unknown name");
            node->kind = Kind::Var;
            return node;
        }
        if (std::isdigit(static_cast<unsigned char>(ch))) {
            long long value = 0;
            while (pos_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[pos_]))) {
                const int digit = text_[pos_++] - '0';
                // Tested before the multiplication, which could overflow. With value
                // 922337203685477580, a digit of 7 gives exactly LLONG_MAX and passes, while 8
                // throws.
                if (value > (LLONG_MAX - digit) / 10) throw std::runtime_error("number too large");
                value = value * 10 + digit;
            }
            node->kind = Kind::Number;
            node->value = value;
            return node;
        }
        throw std::runtime_error(std::string("unexpected character '") + ch + "'");
    }

    // A view, so the text must outlive the parser. The finished tree may outlive the text, because
    // nodes hold their operators as strings of their own.
    std::string_view text_;
    std::size_t pos_ = 0;
    int depth_ = 0;
};

// Wrapping arithmetic: no signed overflow, no division by zero.
long long wrap(unsigned long long v) { return static_cast<long long>(v); }

// Comparisons and logical operators give 1 or 0, so a bare "n != 1" is already a form index: 0 for
// one item, 1 for other counts. For "n%10==1 && n%100!=11 ? 0 : 1", 21 gives 0 and 11 gives 1.
long long evaluate(const PluralRule::Node& node, long long n) {
    switch (node.kind) {
        case Kind::Number: return node.value;
        case Kind::Var: return n;
        case Kind::Not: return evaluate(*node.a, n) == 0 ? 1 : 0;
        case Kind::Ternary: return evaluate(*node.a, n) != 0 ? evaluate(*node.b, n) : evaluate(*node.c, n);
        case Kind::Binary: break;
    }
    const std::string& op = node.op;
    const long long a = evaluate(*node.a, n);
    // The logical operators come before b is computed, so the right side is evaluated only when it
    // can change the result.
    if (op == "&&") return a != 0 && evaluate(*node.b, n) != 0 ? 1 : 0;
    if (op == "||") return a != 0 || evaluate(*node.b, n) != 0 ? 1 : 0;
    const long long b = evaluate(*node.b, n);
    const auto ua = static_cast<unsigned long long>(a), ub = static_cast<unsigned long long>(b);
    if (op == "+") return wrap(ua + ub);
    if (op == "-") return wrap(ua - ub);
    if (op == "*") return wrap(ua * ub);
    // Dividing the smallest long long by -1 overflows, so that divisor is handled as an unsigned
    // negation here and as remainder 0 below. Division or remainder by zero gives 0.
    if (op == "/") return b == 0 ? 0 : (b == -1 ? wrap(0ull - ua) : a / b);
    if (op == "%") return (b == 0 || b == -1) ? 0 : a % b;
    if (op == "==") return a == b;
    if (op == "!=") return a != b;
    if (op == "<") return a < b;
    if (op == "<=") return a <= b;
    if (op == ">") return a > b;
    if (op == ">=") return a >= b;
    return 0;
}

}  // namespace

PluralRule::PluralRule() {
    // Parsed once and shared by the rules constructed this way. It uses ExpressionParser directly
    // because PluralRule::parse constructs a PluralRule, which would enter this initialisation
    // again while it is still running.
    static const NodePtr germanic = ExpressionParser("n != 1").parse();
    root_ = germanic;
}

std::optional<PluralRule> PluralRule::parse(std::string_view expression, int nplurals) {
    if (nplurals < 1 || nplurals > MAX_NPLURALS || expression.size() > MAX_PLURAL_EXPRESSION) return std::nullopt;
    try {
        PluralRule rule;
        rule.root_ = ExpressionParser(expression).parse();
        rule.nplurals_ = nplurals;
        return rule;
    } catch (const std::exception&) {
        // The parser reports bad syntax by throwing; callers only learn that there is no rule.
        return std::nullopt;
    }
}

std::optional<PluralRule> PluralRule::from_header(std::string_view plural_forms) {
    std::optional<int> nplurals;
    std::optional<std::string_view> expression;
    std::size_t start = 0;
    // Splits at ";". "nplurals=2; plural=(n != 1);" yields two fields and an empty last part,
    // which is skipped. The <= lets that last part be seen, after which start is size + 1 and the
    // loop ends.
    while (start <= plural_forms.size()) {
        std::size_t end = plural_forms.find(';', start);
        if (end == std::string_view::npos) end = plural_forms.size();
        std::string_view part = trim(plural_forms.substr(start, end - start));
        start = end + 1;
        // The first "=" separates key and value, so "plural=n==1" keeps "n==1" whole.
        const std::size_t eq = part.find('=');
        if (eq == std::string_view::npos) {
            if (!part.empty()) return std::nullopt;
            continue;
        }
        const std::string_view key = trim(part.substr(0, eq));
        const std::string_view value = trim(part.substr(eq + 1));
        if (key == "nplurals") {
            // At most three digits, so count cannot overflow. The allowed range is checked in
            // parse().
            if (value.empty() || value.size() > 3) return std::nullopt;
            int count = 0;
            for (char ch : value) {
                if (!std::isdigit(static_cast<unsigned char>(ch))) return std::nullopt;
                count = count * 10 + (ch - '0');
            }
            nplurals = count;
        } else if (key == "plural") {
            expression = value;
        }
    }
    if (!nplurals || !expression) return std::nullopt;
    return parse(*expression, *nplurals);
}

int PluralRule::index(long n) const {
    const long long value = evaluate(*root_, n);
    // A result outside 0 to nplurals - 1 selects form 0. A translation may still hold fewer forms
    // than nplurals, so plural_lookup checks the index again.
    if (value < 0 || value >= nplurals_) return 0;
    return static_cast<int>(value);
}

// ---- .mo files ---------------------------------------------------------------

namespace {

// Bounds-checked access to the bytes of one file. It keeps a view of the data and a reference to
// the origin, so both must outlive it. read_magic() must run before word() or string_at(), as it
// sets the byte order they use.
class MoReader {
public:
    MoReader(std::string_view data, const std::string& origin) : data_(data), origin_(origin) {}

    [[noreturn]] void fail(const std::string& why) const {
        throw MoFormatError(origin_, why, "Malformed catalogue " + origin_ + ": " + why);
    }

    void read_magic() {
        // The header fields read by from_bytes end at byte 20. This check must come first because
        // word_le and word_be do not check bounds themselves.
        if (data_.size() < 20) fail("file too short for a header (" + std::to_string(data_.size()) + " bytes)");
        const std::uint32_t le = word_le(0);
        if (le == MO_MAGIC) {
            big_endian_ = false;
        } else if (word_be(0) == MO_MAGIC) {
            big_endian_ = true;
        } else {
            fail("bad magic number");
        }
    }

    std::uint32_t word(std::uint64_t offset) const {
        if (offset + 4 > data_.size()) fail("offset " + std::to_string(offset) + " beyond the end of the file");
        return big_endian_ ? word_be(offset) : word_le(offset);
    }

    // The string of table entry `index` of the table at `table`.
    std::string_view string_at(std::uint64_t table, std::uint64_t index, const char* what) const {
        // A table entry takes 8 bytes: the string's length, then its offset in the file. In a
        // 100-byte file a string at offset 90 may be 9 bytes long at most, leaving byte 99 for the
        // terminator.
        const std::uint64_t entry = table + index * 8;
        const std::uint64_t length = word(entry);
        const std::uint64_t offset = word(entry + 4);
        // Each string is followed by its NUL terminator, which must be inside the file too.
        if (offset >= data_.size() || length >= data_.size() - offset)
            fail(std::string(what) + " " + std::to_string(index) + " lies beyond the end of the file");
        if (data_[offset + length] != '\0') fail(std::string(what) + " " + std::to_string(index) + " is not terminated");
        return data_.substr(offset, length);
    }

    std::uint64_t size() const { return data_.size(); }

private:
    std::uint32_t word_le(std::uint64_t o) const {
        // Read as unsigned char because plain char may be signed, and a byte above 127 would then
        // spread its sign over the upper bits. Going byte by byte also needs no alignment.
        const auto* p = reinterpret_cast<const unsigned char*>(data_.data() + o);
        return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
    }
    std::uint32_t word_be(std::uint64_t o) const {
        const auto* p = reinterpret_cast<const unsigned char*>(data_.data() + o);
        return std::uint32_t(p[3]) | std::uint32_t(p[2]) << 8 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[0]) << 24;
    }

    std::string_view data_;
    const std::string& origin_;
    bool big_endian_ = false;
};

// Keeps empty parts, so each form stays at its own index, and returns at least one part even for
// empty input.
std::vector<std::string> split_nul(std::string_view s) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = s.find('\0', start);
        if (end == std::string_view::npos) {
            parts.emplace_back(s.substr(start));
            return parts;
        }
        parts.emplace_back(s.substr(start, end - start));
        start = end + 1;
    }
}

}  // namespace

MoCatalogue MoCatalogue::from_bytes(std::string_view data, const std::string& origin) {
    MoReader in(data, origin);
    in.read_magic();
    const std::uint32_t revision = in.word(4);
    // The major revision is the upper 16 bits; 0 and 1 are accepted and the minor part is ignored.
    if ((revision >> 16) > 1) in.fail("unsupported major revision " + std::to_string(revision >> 16));
    const std::uint64_t count = in.word(8);
    const std::uint64_t originals = in.word(12);
    const std::uint64_t translations = in.word(16);
    // Dividing the space left avoids overflow in count * 8. With 100 bytes and a table at 28, (100
    // - 28) / 8 allows 9 entries. It also keeps the reserve below in proportion to the file size.
    if (originals > in.size() || count > (in.size() - originals) / 8)
        in.fail("message table beyond the end of the file");
    if (translations > in.size() || count > (in.size() - translations) / 8)
        in.fail("translation table beyond the end of the file");

    MoCatalogue catalogue;
    catalogue.origin_ = origin;
    catalogue.entries_.reserve(count);
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::string_view msgid = in.string_at(originals, i, "message");
        const std::string_view msgstr = in.string_at(translations, i, "translation");
        // A plural entry's msgid is the singular, a NUL and the plural. Only the singular becomes
        // the key: "file\0files" is stored under "file", with its translation split into forms.
        const std::size_t nul = msgid.find('\0');
        // The entry with the empty msgid is the catalogue's header, kept apart from the messages
        // so that it is not found as a translation.
        if (msgid.empty()) {
            catalogue.header_ = std::string(msgstr);
            continue;
        }
        // Untranslated messages are left out, so a lookup goes on to the next catalogue of the
        // chain and in the end to the source text.
        if (msgstr.empty()) continue;
        if (nul == std::string_view::npos)
            catalogue.entries_.insert_or_assign(std::string(msgid), std::vector<std::string>{std::string(msgstr)});
        else
            catalogue.entries_.insert_or_assign(std::string(msgid.substr(0, nul)), split_nul(msgstr));
    }

    // The declared charset only decides whether to warn; the bytes are stored unconverted either
    // way. CHARSET is the placeholder gettext templates carry before it is filled in.
    if (auto charset_field = catalogue.header("Content-Type")) {
        const std::size_t at = charset_field->find("charset=");
        if (at != std::string::npos) {
            std::string_view charset = trim(std::string_view(*charset_field).substr(at + 8));
            charset = charset.substr(0, charset.find(';'));
            if (!iequals(charset, "UTF-8") && !iequals(charset, "UTF8") && !iequals(charset, "ASCII") &&
                !iequals(charset, "CHARSET"))
                logger().warning("Catalogue ", origin, " declares charset ", charset, "; read as UTF-8");
        }
    }
    if (auto forms = catalogue.header("Plural-Forms")) {
        if (auto rule = PluralRule::from_header(*forms)) {
            // A rule that cannot be parsed does not reject the file: plural_ then keeps the
            // default it was constructed with.
            catalogue.plural_ = *rule;
        } else {
            logger().warning("Invalid Plural-Forms '", *forms, "' in ", origin, "; using nplurals=2; plural=(n != 1)");
        }
    }
    return catalogue;
}

MoCatalogue MoCatalogue::from_file(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) throw MoFormatError(path, "cannot open", "Cannot open catalogue " + path.string());
    std::ostringstream buffer;
    buffer << file.rdbuf();
    if (file.bad()) throw MoFormatError(path, "cannot read", "Cannot read catalogue " + path.string());
    // The temporary buffer lasts until from_bytes returns, and the catalogue copies its strings,
    // so nothing refers to it afterwards.
    return from_bytes(buffer.str(), path.string());
}

const std::vector<std::string>* MoCatalogue::find(std::string_view key) const {
    auto it = entries_.find(key);
    return it == entries_.end() ? nullptr : &it->second;
}

// Scans "Field: value" lines and returns the first match, ignoring the case of the field name.
// Lines without a colon are skipped. Only the first colon splits a line, so a "?:" in Plural-Forms
// stays in the value.
std::optional<std::string> MoCatalogue::header(std::string_view field) const {
    std::string_view rest = header_;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        if (iequals(trim(line.substr(0, colon)), field)) return std::string(trim(line.substr(colon + 1)));
    }
    return std::nullopt;
}

// ---- catalogue chains --------------------------------------------------------

std::string context_key(std::string_view context, std::string_view message) {
    // Byte 4 is the separator gettext puts between context and message in a .mo file. It is added
    // for an empty context too, so that key differs from the bare message.
    std::string key;
    key.reserve(context.size() + 1 + message.size());
    key.append(context).push_back('\x04');
    key.append(message);
    return key;
}

// Null members are dropped here, so lookups can dereference each link unchecked.
Catalogue::Catalogue(std::vector<std::shared_ptr<const MoCatalogue>> chain) {
    for (auto& catalogue : chain)
        if (catalogue) chain_.push_back(std::move(catalogue));
}

const std::vector<std::string>* Catalogue::find(std::string_view key, const MoCatalogue** owner) const {
    for (const auto& catalogue : chain_) {
        if (const auto* forms = catalogue->find(key)) {
            // Plural forms are ordered by the rule of the file they come from, so the caller needs
            // that file: another catalogue's rule could pick the wrong form.
            if (owner) *owner = catalogue.get();
            return forms;
        }
    }
    return nullptr;
}

bool Catalogue::contains(std::string_view message) const { return !message.empty() && find(message) != nullptr; }

bool Catalogue::contains(std::string_view context, std::string_view message) const {
    return !message.empty() && find(context_key(context, message)) != nullptr;
}

std::string Catalogue::gettext(std::string_view message) const {
    if (message.empty()) return {};
    const auto* forms = find(message);
    // A stored entry can still have an empty first form, when a plural translation leaves it
    // blank. The source text is returned then, without asking the next catalogue.
    if (!forms || forms->empty() || forms->front().empty()) return std::string(message);
    return forms->front();
}

std::string Catalogue::pgettext(std::string_view context, std::string_view message) const {
    if (message.empty()) return {};
    const auto* forms = find(context_key(context, message));
    if (!forms || forms->empty() || forms->front().empty()) return std::string(message);
    return forms->front();
}

std::string Catalogue::plural_lookup(const std::string& key, std::string_view singular, std::string_view plural,
                                     long n) const {
    const MoCatalogue* owner = nullptr;
    const auto* forms = find(key, &owner);
    if (forms && owner) {
        const auto index = static_cast<std::size_t>(owner->plural_rule().index(n));
        const std::string& form = index < forms->size() ? (*forms)[index] : forms->front();
        if (!form.empty()) return form;
    }
    // The source texts follow the English rule: 1 takes the singular, 0 and other counts the
    // plural.
    return std::string(n == 1 ? singular : plural);
}

std::string Catalogue::ngettext(std::string_view singular, std::string_view plural, long n) const {
    if (singular.empty()) return std::string(n == 1 ? singular : plural);
    return plural_lookup(std::string(singular), singular, plural, n);
}

std::string Catalogue::npgettext(std::string_view context, std::string_view singular, std::string_view plural,
                                 long n) const {
    // The plural text is not part of the key; it serves only as the fallback.
    return plural_lookup(context_key(context, singular), singular, plural, n);
}

}  // namespace morcela::support
