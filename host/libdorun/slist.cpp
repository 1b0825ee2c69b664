// Singly linked lists and name/value lists.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "quorix/dorun.h"

extern "C" {

// Appends at the tail by walking the whole list, so each add costs time linear in its length; when
// *head is null the node becomes the head.
int slist_item_add(SList** head, void* item)
{
    if (head == nullptr)
        return EINVAL;
    auto* node = static_cast<SList*>(std::malloc(sizeof(SList)));
    if (node == nullptr)
        return ENOMEM;
    node->data = item;
    node->next = nullptr;
    SList** tail = head;
    while (*tail != nullptr)
        tail = &(*tail)->next;
    *tail = node;
    return 0;
}

int slist_item_remove(SList** head, void* item)
{
    if (head == nullptr)
        return EINVAL;
    // link points at the pointer that holds the current node, so removing the head and removing a
    // later node are the same step; only the first node whose data equals item by pointer is
    // removed.
    for (SList** link = head; *link != nullptr; link = &(*link)->next) {
        if ((*link)->data == item) {
            SList* node = *link;
            *link = node->next;
            std::free(node);
            return 0;
        }
    }
    return ENOENT;
}

void* slist_get_data(SList* node)
{
    return node != nullptr ? node->data : nullptr;
}

SList* slist_get_next(SList* node)
{
    return node != nullptr ? node->next : nullptr;
}

// Frees the nodes only; the items they point to stay with the caller.
int slist_free(SList** head)
{
    if (head == nullptr)
        return EINVAL;
    SList* node = *head;
    while (node != nullptr) {
        SList* next = node->next;
        std::free(node);
        node = next;
    }
    *head = nullptr;
    return 0;
}

// Returns the head to keep: the new node when head was null, else head itself. A null name or a
// failed allocation adds nothing and returns head as it was.
Attribute* attribute_add(Attribute* head, const char* name, const char* value)
{
    if (name == nullptr)
        return head;
    auto* node = static_cast<Attribute*>(std::calloc(1, sizeof(Attribute)));
    if (node == nullptr)
        return head;
    node->name = strdup(name);
    node->value = value != nullptr ? strdup(value) : nullptr;
    if (node->name == nullptr || (value != nullptr && node->value == nullptr)) {
        // The node's next is still null, so freeing it as a list frees only this node and
        // whichever string was copied.
        attribute_freeall(&node);
        return head;
    }
    if (head == nullptr)
        return node;
    Attribute* tail = head;
    while (tail->next != nullptr)
        tail = tail->next;
    tail->next = node;
    return head;
}

int attribute_freeall(Attribute** head)
{
    if (head == nullptr)
        return EINVAL;
    Attribute* node = *head;
    while (node != nullptr) {
        Attribute* next = node->next;
        std::free(node->name);
        std::free(node->value);
        std::free(node);
        node = next;
    }
    *head = nullptr;
    return 0;
}

} // extern "C"
