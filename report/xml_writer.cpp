#include "report/xml_writer.hpp"

#include <cstddef>
#include <string>

namespace report {

namespace {

// The escaping of xml_escape into any sink with write(const char*, size).
// Runs of bytes written as themselves go out in one call each: a report is
// mostly such runs, and a stream call per byte costs more than the rest of
// writing it.
template <class Sink>
void escape_into(Sink& out, const std::string& text)
{
    static const char digits[] = "0123456789abcdef";
    const char* run = text.data();
    const char* const end = text.data() + text.size();
    for (const char* p = run; p != end; ++p) {
        const auto byte = static_cast<unsigned char>(*p);
        const char* entity = nullptr;
        switch (byte) {
        case '"': entity = "&quot;"; break;
        case '&': entity = "&amp;"; break;
        case '<': entity = "&lt;"; break;
        case '>': entity = "&gt;"; break;
        case '\n':
        case '\r': continue;
        default:
            // The backslash starts every escape: written as itself, a text
            // holding "\x01" would read back as the byte 01.
            if (byte >= 0x20 && byte <= 0x7E && byte != '^' && byte != '`' && byte != '\\')
                continue;
            break;
        }
        out.write(run, p - run);
        run = p + 1;
        if (entity != nullptr) {
            out.write(entity, static_cast<std::streamsize>(std::char_traits<char>::length(entity)));
        } else {
            const char escaped[4] = {'\\', 'x', digits[byte >> 4], digits[byte & 0x0F]};
            out.write(escaped, sizeof escaped);
        }
    }
    out.write(run, end - run);
}

// A std::string as an escape_into sink.
struct string_sink_t {
    std::string& text;
    void write(const char* data, std::streamsize size) { text.append(data, static_cast<std::size_t>(size)); }
};

}  // namespace

void xml_escape(std::ostream& out, const std::string& text) { escape_into(out, text); }

namespace {

// Indentation in one call per line.
void write_indent(std::ostream& out, unsigned count)
{
    static const char spaces[] = "                                                                ";
    constexpr unsigned chunk = sizeof spaces - 1;
    for (; count > chunk; count -= chunk)
        out.write(spaces, chunk);
    out.write(spaces, count);
}

}  // namespace

xml_writer_t::xml_writer_t(std::ostream& stream) : stream_(stream)
{
    stream_ << "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";
}

void xml_writer_t::write_text_element(const std::string& name, const std::string& value)
{
    // What xml_element_t would write (start, ">", text, end tag), laid out
    // in one buffer and written in one call: element by element through the
    // stream, the writer took about 4% of a taggant file's processor time
    // (callgrind, 200 files with an XML report), most of it stream sentries.
    xml_element_t* parent = open_.empty() ? nullptr : open_.back();
    line_.clear();
    unsigned depth = 0;
    if (parent) {
        if (parent->start_tag_open_) {
            line_ += '>';
            parent->start_tag_open_ = false;
        }
        parent->has_children_ = true;
        line_ += '\n';
        depth = parent->depth_ + 1;
    }
    line_.append(static_cast<std::size_t>(indent_) * depth, ' ');
    line_ += '<';
    line_ += name;
    line_ += '>';
    string_sink_t sink{line_};
    escape_into(sink, value);
    line_ += "</";
    line_ += name;
    line_ += '>';
    stream_.write(line_.data(), static_cast<std::streamsize>(line_.size()));
}

void xml_writer_t::write_text_element(const std::string& name, const char* value)
{
    write_text_element(name, std::string(value));
}

void xml_writer_t::write_text_element(const std::string& name, std::uint32_t value)
{
    write_text_element(name, std::to_string(value));
}

void xml_writer_t::write_text_element(const std::string& name, std::uint16_t value)
{
    write_text_element(name, std::to_string(value));
}

void xml_writer_t::write_text_element(const std::string& name, std::int32_t value)
{
    write_text_element(name, std::to_string(value));
}

xml_element_t::xml_element_t(xml_writer_t& writer, std::string name, std::optional<std::string> prefix)
    : writer_(writer),
      name_(std::move(name)),
      prefix_(std::move(prefix))
{}

xml_element_t::~xml_element_t() { end(); }

void xml_element_t::write_qualified_name()
{
    if (prefix_)
        writer_.stream_ << *prefix_ << ':';
    writer_.stream_ << name_;
}

void xml_element_t::close_start_tag()
{
    if (start_tag_open_) {
        writer_.stream_.put('>');
        start_tag_open_ = false;
    }
}

void xml_element_t::start()
{
    auto& open = writer_.open_;
    xml_element_t* parent = open.empty() ? nullptr : open.back();
    if (parent) {
        depth_ = parent->depth_ + 1;
        parent->has_children_ = true;
    }
    has_children_ = false;
    if (parent)
        parent->close_start_tag();
    auto& out = writer_.stream_;
    if (parent)  // the root's start tag follows the declaration line directly
        out.put('\n');
    write_indent(out, writer_.indent_ * depth_);
    out.put('<');
    write_qualified_name();
    open.push_back(this);
}

void xml_element_t::attribute(const std::optional<std::string>& prefix, const std::string& name,
                              const std::string& value)
{
    auto& out = writer_.stream_;
    out.put(' ');
    if (prefix)
        out << *prefix << ':';
    out << name << "=\"";
    xml_escape(out, value);
    out.put('"');
}

void xml_element_t::end()
{
    auto& open = writer_.open_;
    if (open.empty() || open.back() != this)
        return;
    open.pop_back();
    auto& out = writer_.stream_;
    if (start_tag_open_) {
        out << "/>";
        start_tag_open_ = false;
        return;
    }
    if (has_children_) {
        out.put('\n');
        write_indent(out, writer_.indent_ * depth_);
    }
    out << "</";
    write_qualified_name();
    out.put('>');
}

}  // namespace report
