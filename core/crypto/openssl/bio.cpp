/*
 * Lets OpenSSL read from and write to C++ callables through two custom BIO method tables. An
 * adapter object holds its state and gives the BIO a raw pointer to it; the C callbacks fetch that
 * pointer, run the callable and park an exception in the state. The library sees only the -1, so
 * the caller has to ask the adapter for the real error after each library call.
 */
#include "core/crypto/openssl/bio.hpp"

#include <cstring>
#include <mutex>
#include <new>

#include "core/crypto/openssl/handles.hpp"
#include "core/crypto/openssl/initializer.hpp"

namespace core::crypto::openssl {
namespace {

constexpr int adapter_type = 0x402;  // BIO_TYPE_SOURCE_SINK | 2

int adapter_create(BIO* bio)
{
    // BIO_read and BIO_write refuse a BIO whose init flag is not set. The data pointer stays null
    // until make_bio sets it, which is why both callbacks test for null.
    BIO_set_init(bio, 1);
    BIO_set_data(bio, nullptr);
    return 1;
}

// Nothing to release: the state belongs to the adapter object, not to the BIO.
int adapter_destroy(BIO*) { return 1; }

// Write a block through the sink's callable. A zero-length block never
// reaches the callable.
int sink_write(BIO* bio, const char* data, int length)
{
    auto* state = static_cast<detail::sink_state_t*>(BIO_get_data(bio));
    if (length <= 0 || state == nullptr)
        return 0;
    try {
        return static_cast<int>(state->write(data, length));
    } catch (...) {
        state->failure = std::current_exception();
        return -1;
    }
}

int sink_puts(BIO* bio, const char* text) { return sink_write(bio, text, static_cast<int>(std::strlen(text))); }

int source_read(BIO* bio, char* buffer, int length)
{
    auto* state = static_cast<detail::source_state_t*>(BIO_get_data(bio));
    // Once a read has thrown, later reads fail at once without running the callable, until
    // rethrow_if_failed() clears the stored exception.
    if (state == nullptr || state->read == nullptr || state->failure)
        return -1;
    try {
        return static_cast<int>((*state->read)(buffer, length));
    } catch (...) {
        state->failure = std::current_exception();
        return -1;
    }
}

using method_ptr = detail::bio_method_ptr;

struct methods_t {
    method_ptr source;
    method_ptr sink;
};

method_ptr make_method(const char* name)
{
    method_ptr method(BIO_meth_new(adapter_type, name));
    if (!method || BIO_meth_set_create(method.get(), adapter_create) != 1
        || BIO_meth_set_destroy(method.get(), adapter_destroy) != 1)
        throw std::bad_alloc();
    return method;
}

// The tables are made once per process, on the first adapter of either kind,
// and live until exit; the set-up also keeps the library initialised until
// then.
const methods_t& methods()
{
    static std::once_flag once;
    static methods_t tables;
    static detail::initializer_base_t keep_initialised;
    std::call_once(once, [] {
        // Built in a local and moved into place last, so a failure leaves the tables empty.
        // call_once does not count a run that throws, and the next adapter tries again.
        methods_t made;
        made.source = make_method("bio_source_t");
        made.sink = make_method("bio_sink_t");
        if (BIO_meth_set_read(made.source.get(), source_read) != 1
            || BIO_meth_set_write(made.sink.get(), sink_write) != 1
            || BIO_meth_set_puts(made.sink.get(), sink_puts) != 1)
            throw std::bad_alloc();
        tables = std::move(made);
    });
    return tables;
}

detail::bio_ptr make_bio(const BIO_METHOD* method, void* data)
{
    detail::bio_ptr bio(BIO_new(method));
    if (!bio)
        throw std::bad_alloc();
    BIO_set_data(bio.get(), data);
    return bio;
}

void rethrow(std::exception_ptr& failure)
{
    if (failure) {
        // Cleared before throwing, so a failure is raised once and the adapter can be used again.
        auto pending = failure;
        failure = nullptr;
        std::rethrow_exception(pending);
    }
}

}  // namespace

bio_sink_t::bio_sink_t(write_callable_t write) : state_{std::move(write), nullptr}
{
    // The BIO keeps the address of state_. Copying is deleted, so that address stays put, and
    // state_ is declared before bio_, so it is destroyed after it.
    bio_ = make_bio(methods().sink.get(), &state_);
}

void bio_sink_t::rethrow_if_failed() { rethrow(state_.failure); }

bio_source_t::bio_source_t(const read_callable_t& read) : state_{&read, nullptr}
{
    bio_ = make_bio(methods().source.get(), &state_);
}

void bio_source_t::rethrow_if_failed() { rethrow(state_.failure); }

}  // namespace core::crypto::openssl
