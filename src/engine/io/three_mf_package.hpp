#pragma once

// An opened 3MF package, whose entry sizes were checked against its own size before anything
// is inflated, and its XML parts streamed through libxml2's reader straight from the ZIP entry:
// no part is ever held whole, in bytes or as a tree.

#include "io/three_mf.hpp"

#include <libxml/xmlreader.h>
#include <zip.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morcela::io {

class MeshRegionSplitter;

struct ZipCloser {
    void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
    void operator()(zip_file_t* f) const { zip_fclose(f); }
};

struct Entry {
    std::string name;  // as stored
    zip_uint64_t index = 0;
    std::uint64_t size = 0;
};

class Package {
public:
    // Throws ThreeMfError for a package that cannot be opened or breaks IMPORT_LIMITS.
    explicit Package(const std::filesystem::path& path);

    [[noreturn]] void fail(const std::string& reason) const { throw ThreeMfError(path_, reason); }
    const std::filesystem::path& path() const { return path_; }
    const std::vector<Entry>& entries() const { return entries_; }

    // The entry whose normalised name is given; null when absent.
    const Entry* find(std::string_view normalised) const;
    std::unique_ptr<zip_file_t, ZipFileCloser> open(const Entry& e) const;
    // A small entry whole; none when absent or larger than the cap.
    std::optional<std::string> read_small(std::string_view normalised) const;

private:
    std::filesystem::path path_;
    std::unique_ptr<zip_t, ZipCloser> zip_;
    std::vector<Entry> entries_;
};

using XmlCancelProbe = std::function<bool()>;
using XmlStart = std::function<void(xmlTextReaderPtr reader, std::string_view local, std::string_view ns)>;
using XmlEnd = std::function<void(std::string_view local)>;

// Calls on_start(reader, local name, namespace) for every element and on_end(local name) when
// it closes (also for empty elements). The entry is inflated in blocks of at most 4 MiB;
// anything but UTF-8 and any document type or entity declaration is refused, so no entity is
// ever declared or expanded. With a splitter, the contents of the mesh regions are taken out
// of the text ahead of the reader (on another thread). Throws ThreeMfError or Cancelled.
void walk_xml(const Package& pkg, const Entry& entry, const XmlCancelProbe* cancel, const XmlStart& on_start,
              const XmlEnd& on_end, MeshRegionSplitter* splitter = nullptr);

struct XmlCharFree {
    void operator()(xmlChar* p) const { xmlFree(p); }
};

// The text of a libxml2 string; empty for null.
std::string_view xml_view(const xmlChar* s);

// Attributes of the current element by local name (namespace ignored unless asked).
struct Attrs {
    std::vector<std::pair<std::string, std::string>> items;
    std::vector<std::string> ns;
    std::optional<std::string_view> get(std::string_view local, std::string_view want_ns = {}) const {
        for (std::size_t i = 0; i < items.size(); ++i)
            if (items[i].first == local && (want_ns.empty() || ns[i] == want_ns)) return items[i].second;
        return std::nullopt;
    }
};

Attrs read_attrs(xmlTextReaderPtr r);

// An attribute's number, white space around it and a leading '+' allowed; none for anything
// else (and for a non-finite double).
std::optional<double> parse_double(std::string_view s);
std::optional<std::int64_t> parse_int(std::string_view s);

}  // namespace morcela::io
