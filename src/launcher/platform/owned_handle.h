// A handle with one owner, closed when its owner goes.
#pragma once

#include <windows.h>

// Either kind of "none" the system hands out (null, INVALID_HANDLE_VALUE)
// is held as it came, so that a caller's check of the raw value stays as
// it was; neither is closed. release() hands the handle on, unclosed.
class owned_handle {
public:
    owned_handle() = default;
    explicit owned_handle(HANDLE handle) : handle_(handle) {}
    ~owned_handle() { close(); }
    owned_handle(owned_handle &&other) : handle_(other.release()) {}
    owned_handle &operator=(owned_handle &&other)
    {
        if (this != &other) {
            close();
            handle_ = other.release();
        }
        return *this;
    }
    owned_handle(const owned_handle &) = delete;
    owned_handle &operator=(const owned_handle &) = delete;

    HANDLE get() const { return handle_; }
    bool valid() const { return handle_ && handle_ != INVALID_HANDLE_VALUE; }
    HANDLE release()
    {
        const HANDLE handed = handle_;
        handle_ = nullptr;
        return handed;
    }
    void close()
    {
        if (valid())
            CloseHandle(handle_);
        handle_ = nullptr;
    }

private:
    HANDLE handle_ = nullptr;
};
