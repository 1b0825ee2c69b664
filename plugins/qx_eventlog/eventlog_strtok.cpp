// The plug-in's own re-entrant tokenizer, exported as strtok_r.  This unit
// includes no C library header, whose declaration of the same name would
// differ in its noexcept qualifier.
extern "C" char* strtok_r(char* s, const char* delim, char** save_ptr);

namespace {

bool is_delimiter(char c, const char* delim)
{
    for (const char* d = delim; *d != '\0'; ++d) {
        if (*d == c)
            return true;
    }
    return false;
}

} // namespace

extern "C" char* strtok_r(char* s, const char* delim, char** save_ptr)
{
    if (s == nullptr)
        s = *save_ptr;
    while (*s != '\0' && is_delimiter(*s, delim))
        ++s;
    if (*s == '\0') {
        *save_ptr = s;
        return nullptr;
    }
    char* token = s;
    while (*s != '\0' && !is_delimiter(*s, delim))
        ++s;
    if (*s != '\0')
        *s++ = '\0';
    *save_ptr = s;
    return token;
}
