/* A running average over the last n values of one numeric type, kept in a
 * circular buffer of n slots that start at 0. */
#ifndef QX_AVERAGE_H
#define QX_AVERAGE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define AVERAGE_INT32 1
#define AVERAGE_INT64 2
#define AVERAGE_FLOAT 3
#define AVERAGE_DOUBLE 4

typedef union AverageValue {
    int32_t i32;
    int64_t i64;
    float f;
    double d;
} AverageValue;

typedef struct Average {
    int type;
    int size;
    int index;
    AverageValue* average;
} Average;

/* Null for a type outside 1..4, a count below 1, or no memory. */
Average* average_new(int avgtype, int avgcount);
int average_free(Average* a);
/* Stores *valuep (4 bytes for types 1 and 3, 8 for 2 and 4) in the next slot. */
int average_push_value(Average* a, void* valuep);
/* The sum of all n slots divided by n, in the average's type. */
int average_get_average(Average* a, void* valuep);

#ifdef __cplusplus
}
#endif

#endif
