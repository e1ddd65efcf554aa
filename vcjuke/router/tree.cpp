/*
 * Stores the routes as a prefix tree and resolves request paths against it. AddRoute walks down
 * the shared prefixes, splits a node where paths part, and hands the remaining text to
 * InsertChild, which builds the chain of static and wildcard nodes. GetValue walks that structure
 * without backtracking and also reports whether one slash more or less would have matched;
 * FindCaseInsensitivePath may try several branches. Both rely on indices_[k] being the byte that
 * leads to children_[k], and on a node with wildChild_ set having its wildcard as first child.
 */
#include "router/tree.h"

#include <algorithm>

namespace router {

namespace {

// Stops at 255 because a plain cast would wrap 256 to 0, and InsertChild, whose loop runs only
// while numParams > 0, would then store the wildcards as static text.
std::uint8_t CountParams(std::string_view path) {
    std::size_t n = 0;
    for (char c : path) {
        if (c == ':' || c == '*') ++n;
    }
    return static_cast<std::uint8_t>(std::min<std::size_t>(n, 255));
}

char LowerAscii(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Folds ASCII letters only; other bytes, such as those of UTF-8 text, must be equal.
bool EqualFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
    }
    return true;
}

[[noreturn]] void InvalidNodeType() {
    throw std::logic_error("Invalid node type");
}

}  // namespace

// Counts one more route through the child and moves it forward past siblings with a lower
// priority, keeping the order descending. With priorities 3, 2, 2 and pos 2 the last becomes 3,
// passes one sibling and ends at 1; equal priorities are not passed. Callers must go on with the
// returned position.
std::size_t Node::IncrementChildPrio(std::size_t pos) {
    children_[pos]->priority_++;
    const std::uint32_t prio = children_[pos]->priority_;
    std::size_t newPos = pos;
    while (newPos > 0 && children_[newPos - 1]->priority_ < prio) {
        std::swap(children_[newPos - 1], children_[newPos]);
        --newPos;
    }
    if (newPos != pos) {
        // Move the index byte along with its child.
        char c = indices_[pos];
        indices_.erase(pos, 1);
        indices_.insert(newPos, 1, c);
    }
    return newPos;
}

void Node::AddRoute(std::string_view path, std::shared_ptr<const Handle> handle) {
    Node* n = this;
    n->priority_++;
    std::uint8_t numParams = CountParams(path);

    // Only a tree without routes gets here, so there is no prefix to compare and the whole path is
    // built below the root.
    if (n->path_.empty() && n->children_.empty()) {
        n->InsertChild(numParams, path, std::move(handle));
        return;
    }

    for (;;) {
        if (numParams > n->maxParams_) n->maxParams_ = numParams;

        std::size_t i = 0;
        const std::size_t max = std::min(path.size(), n->path_.size());
        while (i < max && path[i] == n->path_[i]) ++i;

        // Split the edge at the end of the common prefix.
        if (i < n->path_.size()) {
            // The node keeps the common prefix and its place in the parent, while a new child
            // takes over the rest with the handle and children. Adding "/support" to "/search"
            // gives i = 2: the node becomes "/s", the child "earch", and "upport" is added further
            // down.
            auto child = std::make_unique<Node>();
            child->path_ = n->path_.substr(i);
            child->wildChild_ = n->wildChild_;
            child->nType_ = NodeType::Static;
            child->indices_ = std::move(n->indices_);
            child->children_ = std::move(n->children_);
            child->handle_ = std::move(n->handle_);
            // The node's priority already counts the route being added, which does not pass
            // through the split-off child.
            child->priority_ = n->priority_ - 1;
            for (const auto& c : child->children_) {
                child->maxParams_ = std::max(child->maxParams_, c->maxParams_);
            }
            n->children_.clear();
            n->indices_ = std::string(1, n->path_[i]);
            n->path_.resize(i);
            n->handle_.reset();
            n->wildChild_ = false;
            n->children_.push_back(std::move(child));
        }

        if (i < path.size()) {
            path.remove_prefix(i);

            if (n->wildChild_) {
                // A wildcard is the only way on from such a node, so the new path must repeat it
                // by name and then end or go on with "/". Below "/user/:id", "/user/:id/x" passes,
                // while "/user/:idx" and "/user/new" throw. This check also means a wildcard's
                // name is never split.
                n = n->children_.front().get();
                n->priority_++;
                if (numParams > n->maxParams_) n->maxParams_ = numParams;
                if (numParams > 0) --numParams;
                if (path.size() >= n->path_.size() && path.substr(0, n->path_.size()) == n->path_ &&
                    (n->path_.size() >= path.size() || path[n->path_.size()] == '/')) {
                    continue;
                }
                throw RegistrationError("conflict with wildcard route");
            }

            const char c = path.front();
            // The child that InsertChild puts after a parameter has no byte in indices_, so the
            // search below would miss it.
            if (n->nType_ == NodeType::Param && c == '/' && n->children_.size() == 1) {
                n = n->children_.front().get();
                n->priority_++;
                continue;
            }

            bool descended = false;
            for (std::size_t k = 0; k < n->indices_.size(); ++k) {
                if (n->indices_[k] == c) {
                    // The child may have moved forward, so k has to be updated before it is used.
                    k = n->IncrementChildPrio(k);
                    n = n->children_[k].get();
                    descended = true;
                    break;
                }
            }
            if (descended) continue;

            // A wildcard gets no node here: InsertChild hangs it directly below n.
            if (c != ':' && c != '*') {
                n->indices_ += c;
                auto child = std::make_unique<Node>();
                child->maxParams_ = numParams;
                Node* raw = child.get();
                n->children_.push_back(std::move(child));
                // Lifts the new child from 0 to 1. Sorting swaps the owning pointers and not the
                // nodes, so raw stays valid.
                n->IncrementChildPrio(n->indices_.size() - 1);
                n = raw;
            }
            n->InsertChild(numParams, path, std::move(handle));
            return;
        }

        // The path ends at this node.
        if (n->handle_) throw RegistrationError("a Handle is already registered for this path");
        n->handle_ = std::move(handle);
        return;
    }
}

// Builds the nodes for path from n downwards; offset marks the start of the text not yet stored in
// a node. For "/u/:id/x" the ":" is at 3 and end is 6: n gets "/u/", a Param node gets ":id",
// offset becomes 6, and the last node gets "/x" with the handle.
void Node::InsertChild(std::uint8_t numParams, std::string_view path,
                       std::shared_ptr<const Handle> handle) {
    Node* n = this;
    std::size_t offset = 0;
    const std::size_t max = path.size();

    for (std::size_t i = 0; numParams > 0 && i < max; ++i) {
        const char c = path[i];
        if (c != ':' && c != '*') continue;

        // Lookups follow only the wildcard below a node with wildChild_ set, so static siblings
        // could not be reached. With "/user/new" registered, adding "/user/:id" throws here.
        if (!n->children_.empty()) {
            throw RegistrationError("wildcard route conflicts with existing children");
        }
        std::size_t end = i + 1;
        while (end < max && path[end] != '/') {
            if (path[end] == ':' || path[end] == '*') {
                throw RegistrationError("only one wildcard per path segment is allowed");
            }
            ++end;
        }
        if (end - i < 2) throw RegistrationError("wildcards must be named with a non-empty name");

        if (c == ':') {
            if (i > 0) {
                n->path_ = std::string(path.substr(offset, i - offset));
                offset = i;
            }
            auto child = std::make_unique<Node>();
            child->nType_ = NodeType::Param;
            child->maxParams_ = numParams;
            Node* raw = child.get();
            n->children_.clear();
            n->children_.push_back(std::move(child));
            n->wildChild_ = true;
            n = raw;
            n->priority_++;
            --numParams;

            // More path follows, so the parameter's text is stored now and an empty node is
            // prepared for the rest. Otherwise the code after the loop stores the name and handle
            // in the Param node itself.
            if (end < max) {
                n->path_ = std::string(path.substr(offset, end - offset));
                offset = end;
                auto next = std::make_unique<Node>();
                next->maxParams_ = numParams;
                next->priority_ = 1;
                Node* nextRaw = next.get();
                n->children_.push_back(std::move(next));
                n = nextRaw;
            }
            continue;
        }

        // Catch-all.
        if (end != max || numParams > 1) {
            throw RegistrationError("catch-all routes are only allowed at the end of the path");
        }
        if (!n->path_.empty() && n->path_.back() == '/') {
            throw RegistrationError(
                "catch-all conflicts with existing handle for the path segment root");
        }
        if (i == 0 || path[i - 1] != '/') throw RegistrationError("no / before catch-all");
        --i;
        n->path_ = std::string(path.substr(offset, i - offset));

        auto outer = std::make_unique<Node>();
        outer->wildChild_ = true;
        outer->nType_ = NodeType::CatchAll;
        outer->maxParams_ = 1;
        if (n->maxParams_ < 1) n->maxParams_ = 1;
        Node* outerRaw = outer.get();
        n->children_.push_back(std::move(outer));
        n->indices_ = std::string(1, path[i]);
        n = outerRaw;
        n->priority_++;

        auto inner = std::make_unique<Node>();
        inner->path_ = std::string(path.substr(i));
        inner->nType_ = NodeType::CatchAll;
        inner->maxParams_ = 1;
        inner->handle_ = std::move(handle);
        inner->priority_ = 1;
        n->children_.push_back(std::move(inner));
        return;
    }

    n->path_ = std::string(path.substr(offset));
    n->handle_ = std::move(handle);
}

Node::Match Node::GetValue(std::string_view path) const {
    Match m;
    const Node* n = this;
    for (;;) {
        if (path.size() > n->path_.size()) {
            if (path.substr(0, n->path_.size()) == n->path_) {
                // From here on path is not empty, because it was longer than the node's text;
                // front() below depends on that.
                path.remove_prefix(n->path_.size());
                if (!n->wildChild_) {
                    const char c = path.front();
                    const Node* next = nullptr;
                    for (std::size_t k = 0; k < n->indices_.size(); ++k) {
                        if (n->indices_[k] == c) {
                            next = n->children_[k].get();
                            break;
                        }
                    }
                    if (next) {
                        n = next;
                        continue;
                    }
                    // Only a slash is left over and the route ends here, as for "/foo/" when
                    // "/foo" is registered.
                    m.tsr = path == "/" && n->handle_ != nullptr;
                    return m;
                }

                n = n->children_.front().get();
                switch (n->nType_) {
                    case NodeType::Param: {
                        std::size_t end = 0;
                        while (end < path.size() && path[end] != '/') ++end;
                        // The first wildcard reached reserves for itself and those below it, which
                        // maxParams_ counts.
                        if (m.params.empty()) m.params.Reserve(n->maxParams_);
                        // The name is stored without its ":". The value is empty when the rest
                        // starts with "/".
                        m.params.Append(n->path_.substr(1), std::string(path.substr(0, end)));
                        if (end < path.size()) {
                            if (!n->children_.empty()) {
                                path.remove_prefix(end);
                                n = n->children_.front().get();
                                continue;
                            }
                            m.tsr = path.size() == end + 1;
                            return m;
                        }
                        if (n->handle_) {
                            m.handle = n->handle_.get();
                        } else if (n->children_.size() == 1) {
                            // The path ends at a parameter without a handle. If "/user/:id/" is
                            // registered, "/user/7" gets here and the child "/" sets tsr.
                            const Node* c = n->children_.front().get();
                            m.tsr = c->path_ == "/" && c->handle_ != nullptr;
                        }
                        return m;
                    }
                    case NodeType::CatchAll:
                        if (m.params.empty()) m.params.Reserve(n->maxParams_);
                        m.params.Append(n->path_.substr(2), std::string(path));
                        m.handle = n->handle_.get();
                        return m;
                    default:
                        InvalidNodeType();
                }
            }
        } else if (path == n->path_) {
            if (n->handle_) {
                m.handle = n->handle_.get();
                return m;
            }
            for (std::size_t k = 0; k < n->indices_.size(); ++k) {
                if (n->indices_[k] == '/') {
                    const Node* c = n->children_[k].get();
                    m.tsr = (c->path_ == "/" && c->handle_ != nullptr) ||
                            (c->nType_ == NodeType::CatchAll && !c->children_.empty() &&
                             c->children_.front()->handle_ != nullptr);
                    break;
                }
            }
            return m;
        }

        // The second test finds a route that is longer by its final slash: "/foo" has 4 bytes and
        // the node "/foo/" has 5, with the same first 4.
        m.tsr =
            path == "/" || (n->path_.size() == path.size() + 1 && n->path_.back() == '/' &&
                            n->path_.compare(0, path.size(), path) == 0 && n->handle_ != nullptr);
        return m;
    }
}

// Collects the registered spelling in ci and appends to out only on success, so a failed branch
// leaves out unchanged. Parameter and catch-all values keep the case of the request: with
// "/User/:id", "/USER/Bob" gives "/User/Bob".
bool Node::FindCaseInsensitivePath(std::string_view path, bool fixTrailingSlash,
                                   std::string& out) const {
    std::string ci;
    ci.reserve(path.size() + 1);
    const Node* n = this;

    while (path.size() >= n->path_.size() && EqualFold(path.substr(0, n->path_.size()), n->path_)) {
        path.remove_prefix(n->path_.size());
        ci += n->path_;

        if (path.empty()) {
            if (n->handle_) {
                out += ci;
                return true;
            }
            if (fixTrailingSlash) {
                for (std::size_t k = 0; k < n->indices_.size(); ++k) {
                    if (n->indices_[k] != '/') continue;
                    const Node* c = n->children_[k].get();
                    // The index byte is "/", so a text of length 1 can only be "/" itself.
                    if ((c->path_.size() == 1 && c->handle_) ||
                        (c->nType_ == NodeType::CatchAll && !c->children_.empty() &&
                         c->children_.front()->handle_)) {
                        out += ci;
                        out += '/';
                        return true;
                    }
                    return false;
                }
            }
            return false;
        }

        if (!n->wildChild_) {
            const char r = LowerAscii(path.front());
            // Both "a" and "A" can be index bytes of one node, so a failed child does not end the
            // search. Each try gets its own sub.
            for (std::size_t k = 0; k < n->indices_.size(); ++k) {
                if (LowerAscii(n->indices_[k]) != r) continue;
                std::string sub;
                if (n->children_[k]->FindCaseInsensitivePath(path, fixTrailingSlash, sub)) {
                    out += ci;
                    out += sub;
                    return true;
                }
            }
            // Tried after the children, so a registered route with the slash wins over dropping
            // it.
            if (fixTrailingSlash && path == "/" && n->handle_) {
                out += ci;
                return true;
            }
            return false;
        }

        n = n->children_.front().get();
        switch (n->nType_) {
            case NodeType::Param: {
                std::size_t k = 0;
                while (k < path.size() && path[k] != '/') ++k;
                ci += path.substr(0, k);
                if (k < path.size()) {
                    if (!n->children_.empty()) {
                        path.remove_prefix(k);
                        n = n->children_.front().get();
                        continue;
                    }
                    // Nothing is registered below the parameter, so a single slash after the value
                    // is left out of the result.
                    if (fixTrailingSlash && path.size() == k + 1) {
                        out += ci;
                        return true;
                    }
                    return false;
                }
                if (n->handle_) {
                    out += ci;
                    return true;
                }
                if (fixTrailingSlash && n->children_.size() == 1) {
                    const Node* c = n->children_.front().get();
                    if (c->path_ == "/" && c->handle_) {
                        out += ci;
                        out += '/';
                        return true;
                    }
                }
                return false;
            }
            case NodeType::CatchAll:
                // The catch-all's own text is a pattern and is not copied; path still has its
                // leading slash and completes the result.
                out += ci;
                out += path;
                return true;
            default:
                InvalidNodeType();
        }
    }

    if (fixTrailingSlash) {
        if (path == "/") {
            // Dropping the slash of the root itself would leave no path.
            if (ci.empty()) return false;
            out += ci;
            return true;
        }
        // Adds a missing final slash: with "/Foo/" registered, "/foo" has 4 bytes against 5,
        // matches when folded, and yields "/Foo/" from the node's text.
        if (path.size() + 1 == n->path_.size() && n->path_[path.size()] == '/' &&
            EqualFold(path, std::string_view(n->path_).substr(0, path.size())) && n->handle_) {
            out += ci;
            out += n->path_;
            return true;
        }
    }
    return false;
}

}  // namespace router
