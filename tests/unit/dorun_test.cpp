/*
 * These tests cover the C containers of dorun.h: SList, a singly linked list of pointers;
 * Attribute, a name/value list that copies its strings; AVLTree, which owns its items and releases
 * them through a callback; and strnsplit. Results come back as 0 or an errno value, and the free
 * functions reset the caller's pointer to null.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "quorix/dorun.h"

namespace {

// Walks the list through slist_get_next and reads each node's data as an int.
std::vector<int> items_of(SList* head)
{
    std::vector<int> out;
    for (SList* n = head; n != nullptr; n = slist_get_next(n))
        out.push_back(*static_cast<int*>(slist_get_data(n)));
    return out;
}

// Adding appends at the tail, so insertion order is kept. Removing a missing item gives ENOENT.
// After slist_free the head is null and can be filled again.
TEST(SList, KeepsInsertionOrderAndRefillsAfterFree)
{
    int a = 1, b = 2, c = 3;
    SList* head = nullptr;
    ASSERT_EQ(slist_item_add(&head, &a), 0);
    ASSERT_EQ(slist_item_add(&head, &b), 0);
    ASSERT_EQ(slist_item_add(&head, &c), 0);
    EXPECT_EQ(items_of(head), (std::vector<int>{1, 2, 3}));

    EXPECT_EQ(slist_item_remove(&head, &b), 0);
    EXPECT_EQ(items_of(head), (std::vector<int>{1, 3}));
    EXPECT_EQ(slist_item_remove(&head, &b), ENOENT);
    EXPECT_EQ(slist_item_remove(&head, &a), 0);
    EXPECT_EQ(items_of(head), (std::vector<int>{3}));

    EXPECT_EQ(slist_free(&head), 0);
    EXPECT_EQ(head, nullptr);
    ASSERT_EQ(slist_item_add(&head, &c), 0);
    ASSERT_EQ(slist_item_add(&head, &a), 0);
    EXPECT_EQ(items_of(head), (std::vector<int>{3, 1}));
    slist_free(&head);

    // The accessors return null for a null node, and adding through a null head pointer gives
    // EINVAL.
    EXPECT_EQ(slist_get_data(nullptr), nullptr);
    EXPECT_EQ(slist_get_next(nullptr), nullptr);
    EXPECT_EQ(slist_item_add(nullptr, &a), EINVAL);
}

TEST(Attribute, AppendsCopiesInOrder)
{
    char name[] = "SSLCertificateFile";
    // attribute_add with a null list starts one and returns the head; later calls append at the
    // end.
    Attribute* list = attribute_add(nullptr, name, "client.pem");
    list = attribute_add(list, "SSLPrivateKeyFile", "client.key");
    name[0] = 'X'; // the list holds its own copy
    ASSERT_NE(list, nullptr);
    EXPECT_STREQ(list->name, "SSLCertificateFile");
    EXPECT_STREQ(list->value, "client.pem");
    ASSERT_NE(list->next, nullptr);
    EXPECT_STREQ(list->next->name, "SSLPrivateKeyFile");
    EXPECT_EQ(list->next->next, nullptr);
    EXPECT_EQ(attribute_freeall(&list), 0);
    EXPECT_EQ(list, nullptr);
}

int int_compare(const void* a, const void* b)
{
    // Compares rather than subtracts, so the result cannot overflow for extreme ints.
    int x = *static_cast<const int*>(a), y = *static_cast<const int*>(b);
    return x < y ? -1 : x > y ? 1 : 0;
}

// Counts releases made through count_free, so the tests can see when the tree frees an item.
int freed = 0;
int count_free(void* item)
{
    ++freed;
    std::free(item);
    return 0;
}

int* boxed(int v)
{
    int* p = static_cast<int*>(std::malloc(sizeof(int)));
    *p = v;
    return p;
}

TEST(AVLTree, FindsOwnsAndFreesItems)
{
    freed = 0;
    AVLTree* tree = nullptr;
    ASSERT_EQ(avltree_new(&tree, int_compare, count_free), 0);
    for (int i = 0; i < 1000; ++i) // ascending inserts would degenerate an unbalanced tree
        ASSERT_EQ(avltree_insert(tree, boxed(i * 2)), 0);
    for (int key : {0, 2, 998, 1998}) {
        EXPECT_TRUE(avltree_exists(tree, &key)) << key;
    }
    for (int key : {-1, 1, 999, 2000}) {
        EXPECT_FALSE(avltree_exists(tree, &key)) << key;
    }
    // The duplicate key 4 gives EEXIST, and the tree frees the new item at once (freed is 1).
    // avltree_free then releases the 1000 stored items, for a total of 1001.
    EXPECT_EQ(avltree_insert(tree, boxed(4)), EEXIST); // the duplicate is released at once
    EXPECT_EQ(freed, 1);
    EXPECT_EQ(avltree_free(&tree), 0);
    EXPECT_EQ(tree, nullptr);
    EXPECT_EQ(freed, 1001);
}

TEST(AVLTree, StringKeysWithStrcmp)
{
    AVLTree* tree = nullptr;
    // strcmp is cast to the compare type, so keys compare case-sensitively: "vss" is not found.
    ASSERT_EQ(avltree_new(&tree, reinterpret_cast<AVLNodeCompare>(std::strcmp),
                          [](void* p) { std::free(p); return 0; }),
              0);
    avltree_insert(tree, strdup("MsiInstaller"));
    avltree_insert(tree, strdup("VSS"));
    EXPECT_TRUE(avltree_exists(tree, "VSS"));
    EXPECT_FALSE(avltree_exists(tree, "vss"));
    avltree_free(&tree);
}

struct SplitCase {
    const char* text;
    int len; // -1: strlen
    int most;
    std::vector<std::string> expected;
};

TEST(Strnsplit, Table)
{
    // count goes in as the most items wanted and comes out as the number found. Separators in a
    // row and at the end yield empty items, and the empty text yields none.
    const SplitCase cases[] = {
        {"4624:4634", -1, 256, {"4624", "4634"}},
        {"4624", -1, 256, {"4624"}},
        {"", -1, 256, {}},
        {"a::b:", -1, 256, {"a", "", "b", ""}},
        {"a:b:c:d", -1, 2, {"a", "b:c:d"}}, // the last item keeps the rest
        {"a:b:c:d", -1, 1, {"a:b:c:d"}},
        {"a:b:c:d", 3, 256, {"a", "b"}}, // only len bytes count
        {"ab\0cd", 5, 256, {"ab"}},      // and never past a NUL
    };
    for (const SplitCase& c : cases) {
        char** items = nullptr;
        int count = c.most;
        int len = c.len < 0 ? static_cast<int>(std::strlen(c.text)) : c.len;
        ASSERT_EQ(strnsplit(c.text, len, ':', &items, &count), 0) << c.text;
        std::vector<std::string> got(items, items + count);
        EXPECT_EQ(got, c.expected) << c.text << " most=" << c.most;
    }
    char** items = nullptr;
    int count = 0;
    // A count of 0 gives EINVAL, as does a null text.
    EXPECT_EQ(strnsplit("a", 1, ':', &items, &count), EINVAL);
    count = 4;
    EXPECT_EQ(strnsplit(nullptr, 1, ':', &items, &count), EINVAL);
}

} // namespace
