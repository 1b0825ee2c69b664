/*
 * A singly linked stack: push allocates an item at the head, pop unlinks and frees that item and
 * returns its data, and items tracks the count.
 */
#include "stack.h"

#include <cstdlib>

extern "C" {

sstack_t* sstack_new(void)
{
    return static_cast<sstack_t*>(std::calloc(1, sizeof(sstack_t)));
}

int sstack_free(sstack_t* stack)
{
    if (stack == nullptr)
        return -1;
    // Frees the items only; the data they carry stays with the caller.
    while (stack->head != nullptr) {
        sstackitem_t* below = stack->head->next;
        std::free(stack->head);
        stack->head = below;
    }
    std::free(stack);
    return 0;
}

int sstack_items(sstack_t* stack)
{
    return stack != nullptr ? stack->items : -1;
}

int sstack_push(sstack_t* stack, void* data)
{
    // Null data is refused, so a null from sstack_pop always means an empty or null stack.
    if (stack == nullptr || data == nullptr)
        return -1;
    auto* item = static_cast<sstackitem_t*>(std::malloc(sizeof(sstackitem_t)));
    if (item == nullptr)
        return -1;
    *item = sstackitem_t{data, stack->head};
    stack->head = item;
    ++stack->items;
    return 0;
}

void* sstack_pop(sstack_t* stack)
{
    if (stack == nullptr || stack->head == nullptr)
        return nullptr;
    sstackitem_t* top = stack->head;
    void* data = top->data;
    stack->head = top->next;
    --stack->items;
    std::free(top);
    return data;
}

} // extern "C"
