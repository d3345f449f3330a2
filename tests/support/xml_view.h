// Read-only access to XML and HTML documents through libxml2, for the tests
// of the FMU's documents.
//
//   ostrel_test::parsed_document doc = ostrel_test::parse_xml(text);
//   ASSERT_TRUE(doc.ok()) << doc.errors;
//   for (const xmlNode *v : ostrel_test::child_elements(doc.root(), "ScalarVariable")) ...
#pragma once

#include <libxml/HTMLparser.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>
#include <libxml/xmlversion.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel_test {

struct parsed_document {
    std::unique_ptr<xmlDoc, void (*)(xmlDoc *)> doc{nullptr, xmlFreeDoc};
    std::string errors; // every message the parser reported, one a line

    // A document came back and the parser reported nothing.
    bool ok() const
    {
        return doc != nullptr && errors.empty();
    }
    const xmlNode *root() const
    {
        return doc != nullptr ? xmlDocGetRootElement(doc.get()) : nullptr;
    }
};

namespace detail {

// libxml2 2.12 made the error argument const.
#if LIBXML_VERSION >= 21200
using error_pointer = const xmlError *;
#else
using error_pointer = xmlError *;
#endif

inline void collect_error(void *sink, error_pointer error)
{
    auto *errors = static_cast<std::string *>(sink);
    *errors += "line " + std::to_string(error->line) + ": " +
               (error->message != nullptr ? error->message : "?");
}

// Parses with the structured error handler pointing at result.errors.
template <class Parse> parsed_document parse_collecting(Parse parse)
{
    parsed_document result;
    xmlSetStructuredErrorFunc(&result.errors, collect_error);
    result.doc.reset(parse());
    xmlSetStructuredErrorFunc(nullptr, nullptr);
    return result;
}

} // namespace detail

// A well-formed XML document, without network access or entity expansion
// from outside.
inline parsed_document parse_xml(std::string_view text)
{
    return detail::parse_collecting([&] {
        return xmlReadMemory(text.data(), static_cast<int>(text.size()), "document.xml", nullptr,
                             XML_PARSE_NONET);
    });
}

// An HTML document; unknown elements and malformed markup are reported.
inline parsed_document parse_html(std::string_view text)
{
    return detail::parse_collecting([&] {
        return htmlReadMemory(text.data(), static_cast<int>(text.size()), "index.html", "UTF-8",
                              HTML_PARSE_NONET);
    });
}

inline std::string name_of(const xmlNode *node)
{
    return reinterpret_cast<const char *>(node->name);
}

// The element children of `node` in document order, all or those called
// `name`.
inline std::vector<const xmlNode *> child_elements(const xmlNode *node, std::string_view name = {})
{
    std::vector<const xmlNode *> found;
    for (const xmlNode *child = node->children; child != nullptr; child = child->next) {
        if (child->type == XML_ELEMENT_NODE && (name.empty() || name_of(child) == name)) {
            found.push_back(child);
        }
    }
    return found;
}

// Every element called `name` below `node`, in document order.
inline void collect_descendants(const xmlNode *node, std::string_view name,
                                std::vector<const xmlNode *> &found)
{
    for (const xmlNode *child : child_elements(node)) {
        if (name_of(child) == name) {
            found.push_back(child);
        }
        collect_descendants(child, name, found);
    }
}

inline std::vector<const xmlNode *> descendants(const xmlNode *node, std::string_view name)
{
    std::vector<const xmlNode *> found;
    collect_descendants(node, name, found);
    return found;
}

// The attribute's value with entities resolved, or nothing when absent.
inline std::optional<std::string> attribute(const xmlNode *node, const char *name)
{
    xmlChar *value = xmlGetProp(node, reinterpret_cast<const xmlChar *>(name));
    if (value == nullptr) {
        return std::nullopt;
    }
    std::string text(reinterpret_cast<const char *>(value));
    xmlFree(value);
    return text;
}

// All attributes of the element.
inline std::map<std::string, std::string> attributes(const xmlNode *node)
{
    std::map<std::string, std::string> all;
    for (const xmlAttr *a = node->properties; a != nullptr; a = a->next) {
        const std::string key = reinterpret_cast<const char *>(a->name);
        all[key] = attribute(node, key.c_str()).value_or("");
    }
    return all;
}

// The concatenated text content of the element and its descendants.
inline std::string text_of(const xmlNode *node)
{
    xmlChar *content = xmlNodeGetContent(node);
    std::string text = content != nullptr ? reinterpret_cast<const char *>(content) : "";
    xmlFree(content);
    return text;
}

// The rows of every HTML table with the id `id` below `node`, each as the
// text of its <td> cells; rows without any (the head) are left out.
inline std::vector<std::vector<std::string>> table_rows(const xmlNode *node, std::string_view id)
{
    std::vector<std::vector<std::string>> rows;
    for (const xmlNode *table : descendants(node, "table")) {
        if (attribute(table, "id") != id) {
            continue;
        }
        for (const xmlNode *tr : descendants(table, "tr")) {
            std::vector<std::string> cells;
            for (const xmlNode *td : child_elements(tr, "td")) {
                cells.push_back(text_of(td));
            }
            if (!cells.empty()) {
                rows.push_back(cells);
            }
        }
    }
    return rows;
}

} // namespace ostrel_test
