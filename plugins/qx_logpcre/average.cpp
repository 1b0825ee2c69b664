/*
 * Keeps a fixed ring of values of one numeric type and gives their mean. average_new sizes the
 * ring, average_push_value writes the slot at index and advances it modulo size, and
 * average_get_average sums every slot, counting zero slots not yet filled, then divides by the
 * count.
 */
#include "average.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

bool known_type(int type)
{
    return type >= AVERAGE_INT32 && type <= AVERAGE_DOUBLE;
}

// Sums in the type's own arithmetic; the integer sums wrap like the
// two's-complement values they are.
template <class T, class Unsigned = T>
T sum_of(const Average& a, T AverageValue::*member)
{
    Unsigned sum = 0;
    for (int i = 0; i < a.size; ++i)
        sum = static_cast<Unsigned>(sum + static_cast<Unsigned>(a.average[i].*member));
    return static_cast<T>(sum);
}

template <class T, class Unsigned = T>
void store_mean(const Average& a, T AverageValue::*member, void* valuep)
{
    // Integer means truncate toward zero; e.g. slots 5, 6, 0 with count 3 give 3, from 11 / 3.
    const T mean = sum_of<T, Unsigned>(a, member) / static_cast<T>(a.size);
    std::memcpy(valuep, &mean, sizeof mean);
}

} // namespace

extern "C" {

Average* average_new(int avgtype, int avgcount)
{
    // Requiring avgcount of at least 1 keeps the division in store_mean away from zero.
    if (!known_type(avgtype) || avgcount < 1)
        return nullptr;
    auto* a = static_cast<Average*>(std::calloc(1, sizeof(Average)));
    if (a == nullptr)
        return nullptr;
    a->average = static_cast<AverageValue*>(std::calloc(static_cast<size_t>(avgcount), sizeof(AverageValue)));
    if (a->average == nullptr) {
        std::free(a);
        return nullptr;
    }
    a->type = avgtype;
    a->size = avgcount;
    return a;
}

int average_free(Average* a)
{
    if (a == nullptr)
        return EINVAL;
    std::free(a->average);
    std::free(a);
    return 0;
}

int average_push_value(Average* a, void* valuep)
{
    if (a == nullptr || valuep == nullptr || !known_type(a->type))
        return EINVAL;
    AverageValue& slot = a->average[a->index];
    const bool wide = a->type == AVERAGE_INT64 || a->type == AVERAGE_DOUBLE;
    // Clearing the slot first leaves its upper bytes zero when only 4 bytes are copied into the
    // 8-byte union.
    slot = AverageValue{};
    std::memcpy(&slot, valuep, wide ? 8 : 4);
    // e.g. with size 3 the index runs 0, 1, 2, 0, so the fourth push replaces the first value.
    a->index = (a->index + 1) % a->size;
    return 0;
}

int average_get_average(Average* a, void* valuep)
{
    if (a == nullptr || valuep == nullptr)
        return EINVAL;
    switch (a->type) {
    case AVERAGE_INT32:
        store_mean<int32_t, uint32_t>(*a, &AverageValue::i32, valuep);
        break;
    case AVERAGE_INT64:
        store_mean<int64_t, uint64_t>(*a, &AverageValue::i64, valuep);
        break;
    case AVERAGE_FLOAT:
        store_mean<float>(*a, &AverageValue::f, valuep);
        break;
    case AVERAGE_DOUBLE:
        store_mean<double>(*a, &AverageValue::d, valuep);
        break;
    default:
        break;
    }
    return 0;
}

} // extern "C"
