#pragma once

// XML documents written into a string through libxml2's text writer: element and attribute
// texts are escaped by the writer, whatever they hold.

#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace morcela::io {

class XmlText {
public:
    // Starts a UTF-8 document. Every step throws InternalError when the writer fails.
    XmlText();
    ~XmlText();
    XmlText(const XmlText&) = delete;
    XmlText& operator=(const XmlText&) = delete;

    void start(const char* element);
    void end();
    void attribute(const char* name, std::string_view value);
    // Text content of the open element.
    void text(std::string_view value);
    // An empty element with its attributes.
    void element(const char* name, std::initializer_list<std::pair<const char*, std::string_view>> attributes);
    // Closes the open start tag, then write appends markup, as it is, to the document's text
    // (a 3MF mesh from append_mesh_xml); the writer goes on after it.
    void markup(const std::function<void(std::string& text)>& write);
    // Ends the document and gives its text.
    std::string finish();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace morcela::io
