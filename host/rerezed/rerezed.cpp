// The communications library: transport modules loaded by name.
#include <cerrno>
#include <new>
#include <string>

#include "module_loader.h"
#include "quorix/comm.h"

struct CommModule {
    void* library;
    const CommTransport* transport;
    void* state;
};

struct CommChannel {
    const CommTransport* transport;
    void* channel;
};

namespace {

const CommTransport* transport_of(void* library)
{
    auto get = reinterpret_cast<comm_transport_fn>(qxhost::library_symbol(library, "comm_transport"));
    const CommTransport* t = get != nullptr ? get() : nullptr;
    return t != nullptr && t->version == COMM_TRANSPORT_VERSION ? t : nullptr;
}

} // namespace

extern "C" {

int comm_plugin_load(CommModule** cm, const char* name, Attribute* attribs)
{
    if (cm == nullptr || name == nullptr)
        return COMM_ERR_ARGUMENT;
    *cm = nullptr;
    std::string error;
    const std::string path = qxhost::find_module(name, error);
    void* library = path.empty() ? nullptr : qxhost::library_open(path, error);
    const CommTransport* transport = library != nullptr ? transport_of(library) : nullptr;
    if (transport == nullptr) {
        if (library != nullptr)
            qxhost::library_close(library);
        return COMM_ERR_MODULE;
    }
    void* state = nullptr;
    if (int rc = transport->init(attribs, &state); rc != 0) {
        qxhost::library_close(library);
        return rc;
    }
    *cm = new (std::nothrow) CommModule{library, transport, state};
    if (*cm == nullptr) {
        transport->release(state);
        qxhost::library_close(library);
        return COMM_ERR_MEMORY;
    }
    return 0;
}

int comm_connect(CommModule* cm, CommChannel** cc, const char* host, int port)
{
    if (cm == nullptr || cc == nullptr || host == nullptr)
        return COMM_ERR_ARGUMENT;
    *cc = nullptr;
    void* channel = nullptr;
    if (int rc = cm->transport->connect(cm->state, host, port, &channel); rc != 0)
        return rc;
    *cc = new (std::nothrow) CommChannel{cm->transport, channel};
    if (*cc == nullptr) {
        cm->transport->close(channel);
        return COMM_ERR_MEMORY;
    }
    return 0;
}

int comm_write(CommChannel* cc, const void* data, uint32_t* size)
{
    if (cc == nullptr || data == nullptr || size == nullptr)
        return COMM_ERR_ARGUMENT;
    int rc = cc->transport->write(cc->channel, data, *size);
    if (rc != 0)
        *size = 0;
    return rc;
}

int comm_close(CommChannel** cc, int)
{
    if (cc == nullptr || *cc == nullptr)
        return COMM_ERR_ARGUMENT;
    (*cc)->transport->close((*cc)->channel);
    delete *cc;
    *cc = nullptr;
    return 0;
}

int comm_plugin_unload(CommModule** cm)
{
    if (cm == nullptr || *cm == nullptr)
        return COMM_ERR_ARGUMENT;
    (*cm)->transport->release((*cm)->state);
    qxhost::library_close((*cm)->library);
    delete *cm;
    *cm = nullptr;
    return 0;
}

} // extern "C"
