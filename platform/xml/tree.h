// One parsed tree (a libxml2 document) and the subtrees taken out of it. Internal to libtrellis_xml.
//
// Node objects point into a tree, so a tree lives as long as any of them (shared_ptr) even after the
// document has loaded another one. Nothing a caller may still hold is freed early: a subtree taken out of
// the tree (removed, replaced, or created and not yet inserted) stays until no node object inside it is
// left; node->_private is the node's object while it has one.
#pragma once

#include <libxml/tree.h>

#include <memory>
#include <string>
#include <unordered_set>

namespace trellis::xml {

class Tree {
public:
    // Takes ownership of doc (never null).
    explicit Tree(xmlDocPtr doc) : doc_(doc) {}
    ~Tree();
    Tree(const Tree&) = delete;
    Tree& operator=(const Tree&) = delete;

    // An empty document: no children.
    static std::shared_ptr<Tree> empty();

    xmlDocPtr doc() const { return doc_; }

    // Counts every change to the tree's structure or text, so that lists can cache positions.
    unsigned long generation() const { return generation_; }
    void changed() { ++generation_; }

    // A node made for this tree and not yet inserted.
    void adopt(xmlNodePtr node);
    // Takes node out of its parent; it is freed at once when no object holds any node in it.
    void detach(xmlNodePtr node);
    // Links node (detached first if it has a parent) before ref among parent's children, or last when
    // ref is null. The caller has checked that the move is allowed. Text nodes are never merged.
    void link(xmlNodePtr parent, xmlNodePtr node, xmlNodePtr ref);
    // Called when the object of node goes away: frees its subtree if it is a detached one without objects.
    void released(xmlNodePtr node);

private:
    void collect(xmlNodePtr top);

    xmlDocPtr doc_;
    std::unordered_set<xmlNodePtr> detached_;
    unsigned long generation_ = 0;
};

// Pre-order walk of node's subtree (node included) without recursion: f(n) for each node.
template <class F>
void forEachInSubtree(xmlNodePtr node, F&& f) {
    xmlNodePtr n = node;
    while (n) {
        f(n);
        if (n->children && n->type != XML_ENTITY_REF_NODE) {
            n = n->children;
            continue;
        }
        while (n && n != node && !n->next) n = n->parent;
        if (!n || n == node) break;
        n = n->next;
    }
}

// Is ancestor node itself or one of its ancestors?
bool isInclusiveAncestor(xmlNodePtr ancestor, xmlNodePtr node);

// The node's text as the DOM defines it: the concatenated text of the text and CDATA descendants of an
// element or document; the content of a text, CDATA, comment or PI node.
std::string textOf(xmlNodePtr node);

// Does the text consist of white space only (blank, tab, CR, LF)? Empty text counts.
bool isWhiteSpace(const xmlChar* text);

}  // namespace trellis::xml
