#ifndef CAPFILE_DISPOSABLE_H
#define CAPFILE_DISPOSABLE_H

#include <cstdint>
#include <cstring>
#include <memory>

namespace card::util::capfile
{

// Reference-counted interface objects of the CAP library. An object is
// created with count 0; the factory's own QueryInterface adds the one
// reference the caller receives, and the last Release destroys it.
class IDisposableBase
{
public:
    // Sets *out to the object and adds a reference when the name is exactly
    // the object's interface name; otherwise sets *out to null.
    virtual bool QueryInterface(const char *name, void **out) = 0;
    virtual std::int32_t AddRef() = 0;
    virtual std::int32_t Release() = 0;

protected:
    virtual ~IDisposableBase() = default;
};

template <class I> class CDisposableImpl : public I
{
public:
    CDisposableImpl() : refCount_(std::make_unique<std::int32_t>(0)) { ++live_; }
    CDisposableImpl(const CDisposableImpl &) = delete;
    CDisposableImpl &operator=(const CDisposableImpl &) = delete;

    bool QueryInterface(const char *, void **out) override
    {
        if (out)
            *out = nullptr;
        return false;
    }

    std::int32_t AddRef() override { return ++*refCount_; }

    std::int32_t Release() override
    {
        const std::int32_t count = --*refCount_;
        if (count <= 0) {
            // The object goes away even when the final-release hook throws.
            struct Destroy {
                CDisposableImpl *self;
                ~Destroy() { delete self; }
            } destroy{this};
            OnFinalRelease();
        }
        return count;
    }

    // Objects of this kind alive in the process; the tests use it to catch a
    // missing or a doubled Release where it happens.
    static std::int32_t LiveObjects() noexcept { return live_; }

protected:
    ~CDisposableImpl() override { --live_; }

    virtual void OnFinalRelease() {}

    // The one answer every concrete class gives: its own interface name,
    // byte for byte, and nothing else.
    bool AnswerInterface(const char *name, const char *own, void **out)
    {
        if (!out)
            return false;
        *out = nullptr;
        if (!name || !*name || std::strcmp(name, own) != 0)
            return false;
        *out = static_cast<I *>(this);
        AddRef();
        return true;
    }

private:
    std::unique_ptr<std::int32_t> refCount_;
    static inline std::int32_t live_ = 0;
};

// Asks an object for an interface and hands back the typed pointer (with the
// reference the query added), or null.
template <class I> I *QueryAs(IDisposableBase *object, const char *name)
{
    void *out = nullptr;
    if (!object || !object->QueryInterface(name, &out))
        return nullptr;
    return static_cast<I *>(out);
}

// Holds one reference and releases it when the scope ends, also when an
// exception passes.
template <class I> class Held
{
public:
    explicit Held(I *object = nullptr) noexcept : object_(object) {}
    Held(const Held &) = delete;
    Held &operator=(const Held &) = delete;
    ~Held() { reset(); }

    I *get() const noexcept { return object_; }
    I *operator->() const noexcept { return object_; }
    explicit operator bool() const noexcept { return object_ != nullptr; }
    void reset(I *object = nullptr)
    {
        I *old = object_;
        object_ = object;
        if (old)
            old->Release();
    }

private:
    I *object_;
};

} // namespace card::util::capfile

#endif
