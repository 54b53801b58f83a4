/*
 * Opens a 3MF package as a ZIP and streams its XML parts to callbacks. The Package constructor
 * checks the recorded sizes, and read_block later holds each streamed entry to its own. walk_xml
 * drives libxml2's reader, which pulls bytes through xml_read. Without a splitter, xml_read
 * inflates straight into the reader's buffer; with one, a BlockPump inflates on a second thread
 * and the splitter passes on the text the reader is to see. Failures below libxml2 are left in the
 * shared XmlStream, and walk_xml turns them into exceptions once the pump has stopped.
 */
#include "io/three_mf_package.hpp"

#include "core/cancelled.hpp"
#include "io/three_mf_regions.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace morcela::io {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kBlock = std::size_t{4} << 20;

struct XmlStream;
int read_block(XmlStream* s, char* out, std::size_t want);

// Inflates an entry on a thread of its own, a couple of blocks ahead of its reader.
class BlockPump {
public:
    // The thread keeps using both this object and the stream, so the stream must outlive the pump.
    explicit BlockPump(XmlStream* stream) : thread_([this, stream] { pump(stream); }) {}
    ~BlockPump() {
        {
            // Setting the flag under the mutex keeps the thread from missing it between testing
            // its condition and going to sleep. The join still waits for a block that is being
            // inflated.
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    BlockPump(const BlockPump&) = delete;
    BlockPump& operator=(const BlockPump&) = delete;

    // The next block into out: its length, 0 at the end, -1 on failure (the stream tells why).
    int next(std::vector<char>& out) {
        std::unique_lock lock(mutex_);
        // After a result of 0 or -1 the thread has ended and queues nothing more, so another call
        // would wait here for ever.
        changed_.wait(lock, [this] { return !ready_.empty(); });
        auto [got, block] = std::move(ready_.front());
        ready_.pop_front();
        // The same condition variable serves both directions: this wakes a pump that is waiting
        // for room in the queue.
        changed_.notify_all();
        out.swap(block);
        return got;
    }

private:
    void pump(XmlStream* stream) {
        for (;;) {
            std::vector<char> block(kBlock);
            // Inflating happens before the lock is taken, so the reader can fetch queued blocks
            // meanwhile. With two blocks queued, a third may already be inflated and waiting for
            // room.
            const int got = read_block(stream, block.data(), block.size());
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [this] { return stop_ || ready_.size() < 2; });
            if (stop_) return;
            // The end and a failure are queued like data, so the reader meets them only after the
            // blocks that came before.
            ready_.emplace_back(got, std::move(block));
            changed_.notify_all();
            if (got <= 0) return;
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::pair<int, std::vector<char>>> ready_;
    bool stop_ = false;
    std::thread thread_;  // last: starts once the rest is built
};

// State shared by xml_read, read_block and walk_xml. While a pump runs, its thread owns file,
// read, error, cancelled, first and tail, and the reader's thread keeps to region_error, raw,
// text, text_pos and ended. That split is what lets these fields go without a lock.
struct XmlStream {
    zip_file_t* file = nullptr;
    std::uint64_t declared = 0;
    std::uint64_t read = 0;
    const XmlCancelProbe* cancel = nullptr;
    std::string error;
    std::string region_error;  // completes "'<entry>' ..."
    bool cancelled = false;
    bool first = true;
    std::string tail;  // last bytes of the previous block, for markers split across blocks
    MeshRegionSplitter* splitter = nullptr;  // takes mesh contents out of the reader's text
    std::vector<char> raw;                   // one inflated block, with a splitter
    std::string text;                        // what the reader has still to get, with a splitter
    std::size_t text_pos = 0;
    bool ended = false;
    std::unique_ptr<BlockPump> pump;  // last: stops before the rest goes
};

bool equal_ci(std::string_view a, std::string_view b) {
    // A text cut short by substr fails here, so callers need not check how much is left. The casts
    // below matter because toupper is undefined for negative char values.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i]))) return false;
    return true;
}

bool contains_ci(std::string_view hay, std::string_view needle) {
    // Adding on the left avoids the unsigned wrap that hay.size() - needle.size() would give for a
    // needle longer than hay.
    for (std::size_t i = 0; i + needle.size() <= hay.size(); ++i)
        if (equal_ci(hay.substr(i, needle.size()), needle)) return true;
    return false;
}

// A document type or entity declaration: "<!" then DOCTYPE or ENTITY, in any case.
bool has_declaration(std::string_view text) {
    for (std::size_t pos = text.find("<!"); pos != std::string_view::npos; pos = text.find("<!", pos + 2)) {
        const std::string_view rest = text.substr(pos + 2);
        if (equal_ci(rest.substr(0, 7), "DOCTYPE") || equal_ci(rest.substr(0, 6), "ENTITY")) return true;
    }
    return false;
}

// Feeds libxml2 from the inflating entry in blocks of at most 4 MiB; refuses anything but
// UTF-8 and any document type declaration, so no entity is ever declared or expanded.
// Inflates the next block into out: its length, 0 at the end, -1 on failure.
int read_block(XmlStream* s, char* out, std::size_t want) {
    // Asked once per block, before inflating. With a splitter this runs on the pump's thread, so
    // the probe is called from there.
    if (s->cancel && *s->cancel && (*s->cancel)()) {
        s->cancelled = true;
        return -1;
    }
    const zip_int64_t got = zip_fread(s->file, out, std::min(want, kBlock));
    if (got < 0) {
        s->error = std::string("cannot inflate: ") + zip_file_strerror(s->file);
        return -1;
    }
    s->read += static_cast<std::uint64_t>(got);
    // The package limits were checked against recorded sizes only, so an entry that inflates past
    // its record would escape them.
    if (s->read > s->declared) {
        s->error = "an entry inflates beyond its recorded size";
        return -1;
    }
    std::string_view chunk(out, static_cast<std::size_t>(got));
    if (s->first && got > 0) {
        s->first = false;
        // Bytes beyond a very short block read as a space, so they are not taken for the zero
        // bytes tested below.
        const auto b = [&](std::size_t i) { return i < chunk.size() ? static_cast<unsigned char>(chunk[i]) : 0x20; };
        // Refuses both UTF-16 byte order marks, a zero among the first two bytes (UTF-16 without a
        // mark starts '<' as 3C 00 or 00 3C), and a UTF-8 mark that is broken off.
        if ((b(0) == 0xFF && b(1) == 0xFE) || (b(0) == 0xFE && b(1) == 0xFF) || b(0) == 0 || b(1) == 0 ||
            (b(0) == 0xEF && b(1) == 0xBB && b(2) != 0xBF)) {
            s->error = "the XML is not UTF-8 encoded";
            return -1;
        }
    }
    // Joins the end of the last block to the start of this one: "<!DOC" followed by "TYPE" is
    // found only here. The longest marker has 9 bytes, so 16 from each side suffice. The search is
    // on raw bytes, so a marker inside a comment or mesh contents is refused too.
    const std::string joined = s->tail + std::string(chunk.substr(0, std::min<std::size_t>(chunk.size(), 16)));
    if (has_declaration(joined) || has_declaration(chunk)) {
        s->error = "document type declarations are not accepted";
        return -1;
    }
    s->tail = std::string(chunk.substr(chunk.size() > 16 ? chunk.size() - 16 : 0));
    return static_cast<int>(got);
}

int xml_read(void* context, char* out, int len) {
    auto* s = static_cast<XmlStream*>(context);
    if (!s->splitter) return read_block(s, out, static_cast<std::size_t>(len));
    try {
        // Loops because a block may leave no text after the splitter, and returning 0 would tell
        // libxml2 that the input has ended.
        while (s->text_pos == s->text.size() && !s->ended) {
            s->text.clear();
            s->text_pos = 0;
            if (!s->pump) s->pump = std::make_unique<BlockPump>(s);
            const int got = s->pump->next(s->raw);
            // The pump's thread has already recorded the reason in error or cancelled.
            if (got < 0) return -1;
            if (got == 0) {
                s->ended = true;
                // The splitter may still hold back text at the end; it is handed out before 0 is
                // returned.
                s->splitter->finish(s->text);
            } else {
                s->splitter->feed(std::string_view(s->raw.data(), static_cast<std::size_t>(got)), s->text);
            }
        }
    } catch (const MeshRegionError& e) {
        s->region_error = e.what();
        return -1;
    } catch (const std::exception& e) {  // nothing may cross the XML reader; error belongs to the pump
        s->region_error = std::string("cannot be read: ") + e.what();
        return -1;
    }
    // One block's text can serve several calls: 10000 bytes asked for 4000 at a time go out as
    // 4000, 4000 and 2000.
    const std::size_t n = std::min(static_cast<std::size_t>(len), s->text.size() - s->text_pos);
    std::memcpy(out, s->text.data() + s->text_pos, n);
    s->text_pos += n;
    return static_cast<int>(n);
}

// Nothing to close here: walk_xml owns the ZIP file handle.
int xml_close(void*) { return 0; }

struct ReaderFree {
    void operator()(xmlTextReaderPtr r) const { xmlFreeTextReader(r); }
};

}  // namespace

Package::Package(const fs::path& path) : path_(path) {
    int code = 0;
    zip_.reset(zip_open(path.string().c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code));
    if (!zip_) fail("not a readable 3MF (ZIP) package");
    std::error_code ec;
    const std::uint64_t file_size = fs::file_size(path, ec);
    if (ec) fail("cannot read the package size");
    const zip_int64_t n = zip_get_num_entries(zip_.get(), 0);
    if (n < 0 || static_cast<std::uint64_t>(n) > IMPORT_LIMITS.max_entries) fail("too many entries in the package");
    std::uint64_t total = 0;
    for (zip_int64_t i = 0; i < n; ++i) {
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(zip_.get(), static_cast<zip_uint64_t>(i), 0, &st) != 0) fail("unreadable entry");
        // libzip marks the fields it filled in valid; the checks below need all three.
        if (!(st.valid & ZIP_STAT_NAME) || !(st.valid & ZIP_STAT_SIZE) || !(st.valid & ZIP_STAT_COMP_SIZE))
            fail("incomplete entry record");
        const std::string name = st.name;
        if (st.comp_size > file_size) fail("entry '" + name + "' claims more bytes than the package holds");
        // The fixed 4096 bytes leave room for tiny entries: one with a packed size of 0 may still
        // record up to 4096.
        const double ratio_cap = static_cast<double>(st.comp_size) * IMPORT_LIMITS.max_ratio + 4096.0;
        if (static_cast<double>(st.size) > ratio_cap)
            fail("entry '" + name + "' inflates far beyond its packed size (a ZIP bomb)");
        // The total has two ceilings: an absolute one, and a multiple of the package's size that
        // never falls below 64 MiB, so small packages are not refused for compressing well.
        total += st.size;
        if (total > IMPORT_LIMITS.max_total_uncompressed ||
            static_cast<double>(total) >
                std::max(static_cast<double>(file_size) * IMPORT_LIMITS.max_package_ratio, 64.0 * 1048576.0))
            fail("the package inflates far beyond its size (a ZIP bomb)");
        // Folder entries count towards the limits above but are not listed, so a position in
        // entries_ can differ from the ZIP index; that is why the index is stored.
        if (name.ends_with("/")) continue;
        entries_.push_back({name, static_cast<zip_uint64_t>(i), st.size});
    }
}

const Entry* Package::find(std::string_view normalised) const {
    // Stored names are normalised for the comparison, but the argument is not, so callers must
    // pass it normalised. If two entries normalise alike, the first wins. The pointer goes into
    // entries_ and lives as long as the package.
    for (const Entry& e : entries_)
        if (norm_path(e.name) == normalised) return &e;
    return nullptr;
}

std::unique_ptr<zip_file_t, ZipFileCloser> Package::open(const Entry& e) const {
    std::unique_ptr<zip_file_t, ZipFileCloser> f(zip_fopen_index(zip_.get(), e.index, 0));
    if (!f) fail("cannot open entry '" + e.name + "': " + zip_strerror(zip_.get()));
    return f;
}

std::optional<std::string> Package::read_small(std::string_view normalised) const {
    const Entry* e = find(normalised);
    if (!e || e->size > IMPORT_LIMITS.max_settings_bytes) return std::nullopt;
    auto f = open(*e);
    std::string out(static_cast<std::size_t>(e->size), '\0');
    std::size_t filled = 0;
    while (filled < out.size()) {
        const zip_int64_t got = zip_fread(f.get(), out.data() + filled, out.size() - filled);
        // An entry that ends before its recorded size gives none, as a read error does, rather
        // than a partly filled string. An entry of size 0 skips the loop and gives an empty
        // string. Failing to open the entry throws instead.
        if (got <= 0) return std::nullopt;
        filled += static_cast<std::size_t>(got);
    }
    return out;
}

std::string_view xml_view(const xmlChar* s) {
    return s ? std::string_view(reinterpret_cast<const char*>(s)) : std::string_view();
}

void walk_xml(const Package& pkg, const Entry& entry, const XmlCancelProbe* cancel, const XmlStart& on_start,
              const XmlEnd& on_end, MeshRegionSplitter* splitter) {
    // The order of these locals matters: if a callback throws, the reader goes first, then the
    // stream, which joins its pump, and last the file that the pump reads from.
    auto file = pkg.open(entry);
    XmlStream stream;
    stream.file = file.get();
    stream.declared = entry.size;
    stream.cancel = cancel;
    stream.splitter = splitter;
    // No network access, CDATA delivered as plain text, and no messages printed; the last error
    // can still be fetched below.
    const int options = XML_PARSE_NONET | XML_PARSE_NOCDATA | XML_PARSE_NOWARNING | XML_PARSE_NOERROR;
    std::unique_ptr<xmlTextReader, ReaderFree> reader(
        xmlReaderForIO(xml_read, xml_close, &stream, nullptr, nullptr, options));
    if (!reader) pkg.fail("cannot start reading '" + entry.name + "'");
    int ret = 0;
    bool encoding_checked = false;
    while ((ret = xmlTextReaderRead(reader.get())) == 1) {
        // The encoding is known only after the first successful read. An absent one passes, since
        // XML then defaults to UTF-8.
        if (!encoding_checked) {
            encoding_checked = true;
            const std::string_view enc = xml_view(xmlTextReaderConstEncoding(reader.get()));
            if (!enc.empty() && !contains_ci(enc, "UTF-8") && !contains_ci(enc, "UTF8"))
                pkg.fail("'" + entry.name + "' is encoded as " + std::string(enc) + ", not UTF-8");
        }
        const int type = xmlTextReaderNodeType(reader.get());
        if (type == XML_READER_TYPE_DOCUMENT_TYPE || type == XML_READER_TYPE_ENTITY_REFERENCE ||
            type == XML_READER_TYPE_ENTITY)
            pkg.fail("'" + entry.name + "' declares entities, which are not accepted");
        if (type == XML_READER_TYPE_ELEMENT) {
            const std::string_view local = xml_view(xmlTextReaderConstLocalName(reader.get()));
            const std::string_view ns = xml_view(xmlTextReaderConstNamespaceUri(reader.get()));
            // Asked before on_start, which may move the reader on to the attributes. libxml2
            // reports no end for <a/>, so on_end is called here to keep starts and ends paired.
            const bool empty = xmlTextReaderIsEmptyElement(reader.get()) == 1;
            on_start(reader.get(), local, ns);
            if (empty) on_end(local);
        } else if (type == XML_READER_TYPE_END_ELEMENT) {
            on_end(xml_view(xmlTextReaderConstLocalName(reader.get())));
        }
    }
    stream.pump.reset();  // its thread writes the stream's fields until it stops
    // The stream's own reasons come before libxml2's: a cancelled or refused read also makes the
    // parse fail, and its message would hide the cause.
    if (stream.cancelled) throw Cancelled();
    if (!stream.region_error.empty()) pkg.fail("'" + entry.name + "' " + stream.region_error);
    if (ret != 0 || !stream.error.empty()) {
        std::string why = stream.error;
        if (why.empty()) {
            const xmlError* e = xmlGetLastError();
            why = e && e->message ? e->message : "malformed XML";
            while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
        }
        pkg.fail("'" + entry.name + "' cannot be read: " + why);
    }
}


Attrs read_attrs(xmlTextReaderPtr r) {
    Attrs a;
    if (xmlTextReaderHasAttributes(r) != 1) return a;
    // Names and values are copied, so the result stays valid when the reader moves on. items and
    // ns grow together, as Attrs::get uses one index for both.
    while (xmlTextReaderMoveToNextAttribute(r) == 1) {
        a.items.emplace_back(std::string(xml_view(xmlTextReaderConstLocalName(r))), std::string(xml_view(xmlTextReaderConstValue(r))));
        a.ns.emplace_back(xml_view(xmlTextReaderConstNamespaceUri(r)));
    }
    // Returns from the last attribute to the element, so the caller can go on asking about the
    // element itself.
    xmlTextReaderMoveToElement(r);
    return a;
}

std::optional<double> parse_double(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    // from_chars does not accept a leading '+'.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    double v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // The whole text must be used up: " +1.5 " gives 1.5, while "1.5mm" and an empty text give
    // none. from_chars also reads "inf" and "nan", hence the finite check.
    if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
    return v;
}

std::optional<std::int64_t> parse_int(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    std::int64_t v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // "3.0" gives none because reading stops at the point, and so does a number too large for 64
    // bits.
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

}  // namespace morcela::io
