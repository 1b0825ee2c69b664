/* A last-in, first-out stack of caller pointers.  The stack owns its items,
 * never the data they point to. */
#ifndef QX_DIR_STACK_H
#define QX_DIR_STACK_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct sstackitem_t {
    void* data;
    struct sstackitem_t* next;
} sstackitem_t;

typedef struct sstack_t {
    sstackitem_t* head;
    int items;
} sstack_t;

sstack_t* sstack_new(void);
int sstack_free(sstack_t* stack);
int sstack_items(sstack_t* stack);
int sstack_push(sstack_t* stack, void* data);
void* sstack_pop(sstack_t* stack);

#ifdef __cplusplus
}
#endif

#endif
