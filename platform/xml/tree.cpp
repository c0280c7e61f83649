/*
 * Moves libxml2 nodes between the document and a set of detached subtree roots, and decides when a
 * detached subtree can be freed. Nodes enter the set through adopt or detach and leave it through
 * link, or through collect, which frees them. A node must be in the tree or below a root in the
 * set, since the destructor frees just those two.
 */
#include "xml/tree.h"

#include <vector>

namespace trellis::xml {

Tree::~Tree() {
    // Detached subtrees use the document's dictionary: free them first.
    for (xmlNodePtr n : detached_) xmlFreeNode(n);
    xmlFreeDoc(doc_);
}

std::shared_ptr<Tree> Tree::empty() {
    xmlDocPtr doc = xmlNewDoc(BAD_CAST "1.0");
    if (!doc) throw std::bad_alloc();
    return std::make_shared<Tree>(doc);
}

void Tree::adopt(xmlNodePtr node) { detached_.insert(node); }

// The node may already be freed on return, so a caller that goes on using it needs an object on it
// or on a node below it.
void Tree::detach(xmlNodePtr node) {
    if (!node->parent) return;
    xmlUnlinkNode(node);
    detached_.insert(node);
    changed();
    collect(node);
}

void Tree::link(xmlNodePtr parent, xmlNodePtr node, xmlNodePtr ref) {
    // Unlinking comes before ref->prev is read: if node already stands just before ref, it would
    // otherwise become its own predecessor.
    if (node->parent) xmlUnlinkNode(node);
    detached_.erase(node);
    node->parent = parent;
    node->doc = doc_;
    if (ref) {
        node->next = ref;
        node->prev = ref->prev;
        if (ref->prev)
            ref->prev->next = node;
        else
            parent->children = node;
        ref->prev = node;
    } else {
        node->next = nullptr;
        node->prev = parent->last;
        if (parent->last)
            parent->last->next = node;
        else
            parent->children = node;
        parent->last = node;
    }
    changed();
}

void Tree::released(xmlNodePtr node) {
    xmlNodePtr top = node;
    while (top->parent) top = top->parent;
    // For a node still in the document the climb ends at the document itself, which is not in the
    // set, so nothing is freed.
    if (detached_.count(top)) collect(top);
}

void Tree::collect(xmlNodePtr top) {
    bool held = false;
    forEachInSubtree(top, [&](xmlNodePtr n) { held = held || n->_private; });
    if (held) return;
    // Must leave the set before being freed, or the destructor would free it again.
    detached_.erase(top);
    xmlFreeNode(top);
}

bool isInclusiveAncestor(xmlNodePtr ancestor, xmlNodePtr node) {
    for (xmlNodePtr n = node; n; n = n->parent)
        if (n == ancestor) return true;
    return false;
}

std::string textOf(xmlNodePtr node) {
    std::string text;
    switch (node->type) {
        case XML_ELEMENT_NODE:
        case XML_DOCUMENT_NODE:
        case XML_DOCUMENT_FRAG_NODE:
            forEachInSubtree(node, [&](xmlNodePtr n) {
                if ((n->type == XML_TEXT_NODE || n->type == XML_CDATA_SECTION_NODE) && n->content)
                    text += reinterpret_cast<const char*>(n->content);
            });
            break;
        case XML_TEXT_NODE:
        case XML_CDATA_SECTION_NODE:
        case XML_COMMENT_NODE:
        case XML_PI_NODE:
            if (node->content) text = reinterpret_cast<const char*>(node->content);
            break;
        default:
            break;
    }
    return text;
}

bool isWhiteSpace(const xmlChar* text) {
    for (const xmlChar* p = text; p && *p; ++p)
        if (*p != ' ' && *p != '\t' && *p != '\r' && *p != '\n') return false;
    return true;
}

}  // namespace trellis::xml
