/* Utility library: singly linked lists, name/value lists, AVL trees and a
 * string splitter. */
#ifndef QUORIX_DORUN_H
#define QUORIX_DORUN_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct SList {
    void* data;
    struct SList* next;
} SList;

/* Appends item at the tail; 12 when out of memory, 22 for a null head. */
int slist_item_add(SList** head, void* item);
/* Unlinks the first node holding item (not freed); 2 when not found. */
int slist_item_remove(SList** head, void* item);
void* slist_get_data(SList* node);
SList* slist_get_next(SList* node);
/* Frees every node (not the items) and sets *head to null. */
int slist_free(SList** head);

typedef struct Attribute {
    char* name;
    char* value;
    struct Attribute* next;
} Attribute;

/* Appends a copy of name and value; returns the list's head (head itself, or
 * the new node when head is null).  When out of memory the list is returned
 * unchanged. */
Attribute* attribute_add(Attribute* head, const char* name, const char* value);
int attribute_freeall(Attribute** head);

typedef struct AVLTree AVLTree;
typedef int (*AVLNodeCompare)(const void* a, const void* b);
typedef int (*AVLNodeDestroy)(void* item);

int avltree_new(AVLTree** tree, AVLNodeCompare compare, AVLNodeDestroy destroy);
/* The tree owns item from now on.  An item equal to one already held is
 * released through the free function and 17 (EEXIST) is returned. */
int avltree_insert(AVLTree* tree, void* item);
/* Nonzero when an item compares equal to key. */
int avltree_exists(AVLTree* tree, const void* key);
int avltree_free(AVLTree** tree);

/* Splits the first len bytes of str at sep.  *count holds the most items
 * wanted on entry and the number found on return; when more would follow,
 * the last item holds the rest unsplit.  The array and its strings belong to
 * the library and stay valid until the calling thread's next strnsplit.
 * Empty pieces are kept; an empty string gives no item. */
int strnsplit(const char* str, int len, char sep, char*** items, int* count);

#ifdef __cplusplus
}
#endif

#endif
