// A height-balanced binary search tree of caller items.
#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "quorix/dorun.h"

namespace {

// height counts nodes on the longest downward path: a leaf has 1, and an empty subtree 0, as
// height() returns.
struct Node {
    void* item;
    Node* left;
    Node* right;
    int height;
};

int height(const Node* n)
{
    return n != nullptr ? n->height : 0;
}

void update(Node* n)
{
    n->height = 1 + std::max(height(n->left), height(n->right));
}

// Lifts the left child above n, so n must have one; n is updated before l because l's height now
// depends on n's.
Node* rotate_right(Node* n)
{
    Node* l = n->left;
    n->left = l->right;
    l->right = n;
    update(n);
    update(l);
    return l;
}

Node* rotate_left(Node* n)
{
    Node* r = n->right;
    n->right = r->left;
    r->left = n;
    update(n);
    update(r);
    return r;
}

// Restores a height difference of at most 1 after one insertion below n. A left-right or
// right-left shape is first straightened by rotating the child, so the single rotation at n then
// balances it.
Node* rebalance(Node* n)
{
    update(n);
    int balance = height(n->left) - height(n->right);
    if (balance > 1) {
        if (height(n->left->left) < height(n->left->right))
            n->left = rotate_left(n->left);
        return rotate_right(n);
    }
    if (balance < -1) {
        if (height(n->right->right) < height(n->right->left))
            n->right = rotate_right(n->right);
        return rotate_left(n);
    }
    return n;
}

void free_nodes(Node* n, AVLNodeDestroy destroy)
{
    while (n != nullptr) {
        // Recursion goes only into left subtrees while right ones are walked by the loop; each
        // item is destroyed after its left subtree is gone.
        free_nodes(n->left, destroy); // depth is logarithmic
        Node* right = n->right;
        if (destroy != nullptr)
            destroy(n->item);
        std::free(n);
        n = right;
    }
}

} // namespace

// root is null for an empty tree, as calloc in avltree_new leaves it.
struct AVLTree {
    Node* root;
    AVLNodeCompare compare;
    AVLNodeDestroy destroy;
};

namespace {

// Inserts item below n; result is the new subtree root, rc tells the outcome.
Node* insert(AVLTree* t, Node* n, void* item, int* rc)
{
    if (n == nullptr) {
        auto* node = static_cast<Node*>(std::malloc(sizeof(Node)));
        if (node == nullptr) {
            *rc = ENOMEM;
            return nullptr;
        }
        *node = Node{item, nullptr, nullptr, 1};
        return node;
    }
    int c = t->compare(item, n->item);
    if (c == 0) {
        *rc = EEXIST;
        return n;
    }
    Node** side = c < 0 ? &n->left : &n->right;
    Node* child = insert(t, *side, item, rc);
    // On failure the subtree comes back unchanged and unbalanced work is skipped, since no node
    // was added.
    if (*rc != 0)
        return n;
    *side = child;
    return rebalance(n);
}

} // namespace

extern "C" {

int avltree_new(AVLTree** tree, AVLNodeCompare compare, AVLNodeDestroy destroy)
{
    if (tree == nullptr || compare == nullptr)
        return EINVAL;
    *tree = static_cast<AVLTree*>(std::calloc(1, sizeof(AVLTree)));
    if (*tree == nullptr)
        return ENOMEM;
    (*tree)->compare = compare;
    (*tree)->destroy = destroy;
    return 0;
}

int avltree_insert(AVLTree* tree, void* item)
{
    if (tree == nullptr)
        return EINVAL;
    int rc = 0;
    Node* root = insert(tree, tree->root, item, &rc);
    // A duplicate (EEXIST) or a failed allocation (ENOMEM) still hands item to destroy, so the
    // caller must not use the item after a failed insert.
    if (rc != 0) {
        if (tree->destroy != nullptr)
            tree->destroy(item); // the tree owns what it was given
        return rc;
    }
    tree->root = root;
    return 0;
}

int avltree_exists(AVLTree* tree, const void* key)
{
    if (tree == nullptr)
        return 0;
    for (Node* n = tree->root; n != nullptr;) {
        // key goes in compare's first argument, as the new item does in insert, so compare must
        // take a key in that place.
        int c = tree->compare(key, n->item);
        if (c == 0)
            return 1;
        n = c < 0 ? n->left : n->right;
    }
    return 0;
}

int avltree_free(AVLTree** tree)
{
    if (tree == nullptr || *tree == nullptr)
        return EINVAL;
    free_nodes((*tree)->root, (*tree)->destroy);
    std::free(*tree);
    *tree = nullptr;
    return 0;
}

} // extern "C"
