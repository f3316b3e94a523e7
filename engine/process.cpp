/*
 * Refuses every start with ENOSYS, launching nothing; err may be null.
 */
#include "process.h"

#include <cerrno>

bool start_process(const char *, const char *, int *err) {
    if (err) *err = ENOSYS;
    return false;
}
