#pragma once
// Move-only owner of one GObject reference.
#include <glib-object.h>

#include <utility>

namespace wovo::shell::gtk {

template <class T>
class GPtr {
public:
    GPtr() = default;
    // Takes over a reference the caller owns.
    static GPtr adopt(T* p) {
        GPtr r;
        r.p_ = p;
        return r;
    }
    // Adds a reference of its own.
    static GPtr ref(T* p) { return adopt(p ? static_cast<T*>(g_object_ref(p)) : nullptr); }
    GPtr(GPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    GPtr& operator=(GPtr&& o) noexcept {
        if (this != &o) {
            reset();
            p_ = std::exchange(o.p_, nullptr);
        }
        return *this;
    }
    GPtr(const GPtr&) = delete;
    GPtr& operator=(const GPtr&) = delete;
    ~GPtr() { reset(); }

    void reset() {
        if (p_) g_object_unref(std::exchange(p_, nullptr));
    }
    T* get() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }

private:
    T* p_ = nullptr;
};

}  // namespace wovo::shell::gtk
