/*
 * Streams indented XML directly to an output stream without building a tree. Each started element
 * sits on the writer's shared stack until it ends, and the top of that stack becomes the parent of
 * the next one started. A start tag is left unclosed until a child, text or the element's end
 * settles its form, so attributes must follow start() before any of these. Values pass through
 * xml_escape; names are written as given.
 */
#include "console/xml_writer.hpp"

namespace console {

void xml_escape(std::ostream& out, const std::string& text)
{
    static const char digits[] = "0123456789abcdef";
    for (const char c : text) {
        // Unsigned, so that bytes from 0x80 up give table indexes of 0 to 15 below even where char
        // is signed.
        const auto byte = static_cast<unsigned char>(c);
        switch (byte) {
        case '"': out << "&quot;"; continue;
        case '&': out << "&amp;"; continue;
        case '<': out << "&lt;"; continue;
        case '>': out << "&gt;"; continue;
        case '\n':
        case '\r': out.put(c); continue;
        default: break;
        }
        if (byte >= 0x20 && byte <= 0x7E && byte != '^' && byte != '`') {
            out.put(c);
        } else {
            // A tab becomes \x09 and the UTF-8 pair C3 A9 becomes \xc3\xa9. The array has no
            // terminating NUL, hence write() with an explicit size.
            const char escaped[4] = {'\\', 'x', digits[byte >> 4], digits[byte & 0x0F]};
            out.write(escaped, sizeof escaped);
        }
    }
}

xml_writer_t::xml_writer_t(std::ostream& stream) : stream_(stream)
{
    stream_ << "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";
}

void xml_writer_t::write_text_element(const std::string& name, const std::string& value)
{
    xml_element_t element(*this, name);
    element.start();
    element.close_start_tag();   // always ">", never the empty-element form
    xml_escape(stream_, value);
    element.end();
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

xml_element_t::xml_element_t(xml_writer_t& writer, std::string name,
                             std::optional<std::string> prefix)
    : writer_(writer), name_(std::move(name)), prefix_(std::move(prefix))
{
}

// Does nothing more after an explicit end(), since the element is then off the stack.
xml_element_t::~xml_element_t()
{
    end();
}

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
    // The stack holds plain pointers, so a started element must stay at its address until it ends.
    auto& open = writer_.open_;
    xml_element_t* parent = open.empty() ? nullptr : open.back();
    if (parent) {
        depth_ = parent->depth_ + 1;
        parent->has_children_ = true;
    }
    has_children_ = false;
    // The parent's ">" must go out before the newline and the child's tag; for later children this
    // call writes nothing.
    if (parent)
        parent->close_start_tag();
    auto& out = writer_.stream_;
    if (parent)   // the root's start tag follows the declaration line directly
        out.put('\n');
    for (unsigned i = 0; i < writer_.indent_ * depth_; ++i)
        out.put(' ');
    out.put('<');
    write_qualified_name();
    open.push_back(this);
}

void xml_element_t::attribute(const std::optional<std::string>& prefix,
                              const std::string& name, const std::string& value)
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
    // Only the innermost open element can end; a call on an outer one writes nothing and leaves it
    // open.
    if (open.empty() || open.back() != this)
        return;
    open.pop_back();
    auto& out = writer_.stream_;
    if (start_tag_open_) {
        out << "/>";
        start_tag_open_ = false;
        return;
    }
    // Text alone does not set this flag, so the closing tag then follows the text directly and
    // adds no whitespace to the value. With indent_ 2 and depth_ 3, a parent's closing tag gets
    // six spaces.
    if (has_children_) {
        out.put('\n');
        for (unsigned i = 0; i < writer_.indent_ * depth_; ++i)
            out.put(' ');
    }
    out << "</";
    write_qualified_name();
    out.put('>');
}

} // namespace console
