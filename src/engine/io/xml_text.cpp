/*
 * Wraps libxml2's text writer so that its output lands in a std::string. The writer hands its
 * buffered bytes to append, which adds them to Impl::text, and check turns each negative return
 * code into an InternalError. Because of that buffering, text is complete only after a flush or
 * once finish has freed the writer.
 */
#include "io/xml_text.hpp"

#include "core/error.hpp"

#include <libxml/xmlwriter.h>

namespace morcela::io {

namespace {

struct WriterFreer {
    void operator()(xmlTextWriter* writer) const { xmlFreeTextWriter(writer); }
};

// Called from libxml2's C code, which an exception must not pass through; running out of memory is
// reported as -1 instead.
int append(void* context, const char* buffer, int length) {
    try {
        static_cast<std::string*>(context)->append(buffer, static_cast<std::size_t>(length));
        return length;
    } catch (...) {
        return -1;
    }
}

int close(void*) { return 0; }

void check(int rc, const char* what) {
    if (rc < 0) throw InternalError(std::string("XML writer failed at ") + what);
}

}  // namespace

struct XmlText::Impl {
    // Declared before writer so that it is destroyed after it: freeing the writer may still flush
    // bytes into this string.
    std::string text;
    std::unique_ptr<xmlTextWriter, WriterFreer> writer;
};

XmlText::XmlText() : impl_(std::make_unique<Impl>()) {
    xmlOutputBufferPtr out = xmlOutputBufferCreateIO(&append, &close, &impl_->text, nullptr);
    if (!out) throw InternalError("cannot create an XML output buffer");
    impl_->writer.reset(xmlNewTextWriter(out));  // owns out from here on
    if (!impl_->writer) {
        // Until a writer exists nobody owns the buffer, so it is closed by hand.
        xmlOutputBufferClose(out);
        throw InternalError("cannot create an XML writer");
    }
    check(xmlTextWriterStartDocument(impl_->writer.get(), nullptr, "UTF-8", nullptr), "document start");
}

XmlText::~XmlText() = default;

void XmlText::start(const char* element) {
    check(xmlTextWriterStartElement(impl_->writer.get(), BAD_CAST element), element);
}

void XmlText::end() { check(xmlTextWriterEndElement(impl_->writer.get()), "element end"); }

void XmlText::attribute(const char* name, std::string_view value) {
    // libxml2 wants a terminated string, which a view need not be; a zero byte inside value would
    // end it early.
    const std::string text(value);
    check(xmlTextWriterWriteAttribute(impl_->writer.get(), BAD_CAST name, BAD_CAST text.c_str()), name);
}

void XmlText::text(std::string_view value) {
    const std::string text(value);
    check(xmlTextWriterWriteString(impl_->writer.get(), BAD_CAST text.c_str()), "text");
}

void XmlText::element(const char* name, std::initializer_list<std::pair<const char*, std::string_view>> attributes) {
    start(name);
    for (const auto& [key, value] : attributes) attribute(key, value);
    end();
}

void XmlText::markup(const std::function<void(std::string& text)>& write) {
    // An empty raw write makes the writer close the pending start tag, and the flush moves it into
    // text. Without both, the markup would land ahead of the tag it belongs in.
    check(xmlTextWriterWriteRawLen(impl_->writer.get(), BAD_CAST "", 0), "markup");
    check(xmlTextWriterFlush(impl_->writer.get()), "markup");
    write(impl_->text);
}

// Uses the object up: no writer is left for further calls.
std::string XmlText::finish() {
    check(xmlTextWriterEndDocument(impl_->writer.get()), "document end");
    impl_->writer.reset();  // flushes into text
    return std::move(impl_->text);
}

}  // namespace morcela::io
