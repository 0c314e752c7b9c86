// Fixed-size, bounds-checked arrays that report failures as result codes: the program's one
// collection type. The size is set at construction and changes only through Resize.
//
// CQvArray<T> holds values. CQvPtrArray<T> holds pointers to objects it owns: it deletes every
// element it drops (ZeroAll, Resize, FreeStorage, replacing a slot, destruction), so an element
// is never lost and never deleted twice.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "foundation/QvBase.h"

// The element storage of the arrays: like the standard allocator, except that growing a vector
// without a value leaves plain elements as they are instead of zeroing them. Every operation
// that promises zeros (construction, Resize, ZeroAll) still writes them; only the buffers that
// are filled at once skip the pass. Storage of a page or more starts on a page, so that sector
// data and images go to a device and come back without being copied to aligned memory first.
template <typename T>
class CQvDefaultInitAllocator : public std::allocator<T> {
public:
    static constexpr std::size_t kPageBytes = 4096;

    using std::allocator<T>::allocator;
    template <typename U>
    struct rebind {
        using other = CQvDefaultInitAllocator<U>;
    };
    T* allocate(std::size_t n) {
        if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
        if (n * sizeof(T) < kPageBytes) return std::allocator<T>::allocate(n);
        return static_cast<T*>(::operator new(n * sizeof(T), std::align_val_t{kPageBytes}));
    }
    void deallocate(T* p, std::size_t n) noexcept {
        if (n * sizeof(T) < kPageBytes) {
            std::allocator<T>::deallocate(p, n);
            return;
        }
        ::operator delete(p, n * sizeof(T), std::align_val_t{kPageBytes});
    }
    template <typename U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
        ::new (static_cast<void*>(p)) U;
    }
    template <typename U, typename... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

template <typename T>
class CQvArray : public CQvBase {
public:
    // Requests for more elements than this fail like a failed allocation.
    static constexpr std::uint32_t kMaxElements = 1u << 30;

    // Allocates n zeroed elements. On failure GetLastError() is -1 and the array is empty.
    explicit CQvArray(std::uint32_t n, const char* objectName = "CQvArray") : CQvBase(objectName) {
        m_lastError = Allocate(n);
    }
    CQvArray(const CQvArray&) = default;
    CQvArray& operator=(const CQvArray&) = default;
    // A moved-from array is empty.
    CQvArray(CQvArray&& other) : CQvBase(other), m_storage(std::move(other.m_storage)) { other.m_storage.clear(); }
    CQvArray& operator=(CQvArray&& other) {
        if (this != &other) {
            CQvBase::operator=(other);
            m_storage = std::move(other.m_storage);
            other.m_storage.clear();
        }
        return *this;
    }
    ~CQvArray() override = default;

    virtual std::uint32_t GetCount() const { return static_cast<std::uint32_t>(m_storage.size()); }

    // -2 when index >= count, else copies the element out and returns 0.
    virtual QvResult GetAt(std::uint32_t index, T& element) const {
        if (index >= GetCount()) return QV_E_BAD_POSITION;
        element = m_storage[index];
        return QV_OK;
    }

    // Pointer to the element, or null when index >= count.
    virtual T* ElementAt(std::uint32_t index) { return index < GetCount() ? &m_storage[index] : nullptr; }
    const T* ElementAt(std::uint32_t index) const { return index < GetCount() ? &m_storage[index] : nullptr; }

    // -2 when index >= count, else stores and returns 0.
    virtual QvResult SetAt(std::uint32_t index, const T& element) {
        if (index >= GetCount()) return QV_E_BAD_POSITION;
        m_storage[index] = element;
        return QV_OK;
    }

    // Every element to 0 (null for pointers).
    virtual QvResult ZeroAll() {
        std::fill(m_storage.begin(), m_storage.end(), T{});
        return QV_OK;
    }

    virtual QvResult Fill(const T& element) {
        std::fill(m_storage.begin(), m_storage.end(), element);
        return QV_OK;
    }

    // Reverses the order of the elements in place.
    virtual QvResult Reverse() {
        std::reverse(m_storage.begin(), m_storage.end());
        return QV_OK;
    }

    // Replaces the storage by n zeroed elements; old contents are not kept. On failure the
    // array is empty and the result (also the object's code) is -1.
    virtual QvResult Resize(std::uint32_t n) {
        m_lastError = Allocate(n);
        return m_lastError;
    }

    // Releases the storage; count becomes 0.
    virtual QvResult FreeStorage() {
        Storage().swap(m_storage);
        return QV_OK;
    }

    // n elements whose values are left undefined, for a buffer that is written whole right
    // away. Storage already there is kept when it is large enough, so a buffer used again and
    // again is allocated once. On failure the array is empty and the result (also the object's
    // code) is -1.
    QvResult ResizeForOverwrite(std::uint32_t n) {
        m_lastError = QV_OK;
        if (n > kMaxElements) {
            Storage().swap(m_storage);
            return m_lastError = QV_E_NO_MEMORY;
        }
        try {
            m_storage.resize(n);
        } catch (const std::bad_alloc&) {
            Storage().swap(m_storage);
            return m_lastError = QV_E_NO_MEMORY;
        } catch (const std::length_error&) {
            Storage().swap(m_storage);
            return m_lastError = QV_E_NO_MEMORY;
        }
        return QV_OK;
    }

    // Keeps the first n elements (all of them when n >= count).
    QvResult Truncate(std::uint32_t n) {
        if (n < GetCount()) m_storage.resize(n);
        return QV_OK;
    }

    // Contiguous element storage (null when empty).
    T* GetData() { return m_storage.empty() ? nullptr : m_storage.data(); }
    const T* GetData() const { return m_storage.empty() ? nullptr : m_storage.data(); }

protected:
    using Storage = std::vector<T, CQvDefaultInitAllocator<T>>;

    QvResult Allocate(std::uint32_t n) {
        Storage().swap(m_storage);
        if (n > kMaxElements) return QV_E_NO_MEMORY;
        try {
            m_storage.assign(n, T{});
        } catch (const std::bad_alloc&) {
            Storage().swap(m_storage);
            return QV_E_NO_MEMORY;
        } catch (const std::length_error&) {
            Storage().swap(m_storage);
            return QV_E_NO_MEMORY;
        }
        return QV_OK;
    }

    Storage m_storage;
};

// Signed 32-bit values (tab positions of message-box lines).
class CQvIntArray : public CQvArray<std::int32_t> {
public:
    explicit CQvIntArray(std::uint32_t n = 0) : CQvArray<std::int32_t>(n, "CQvIntArray") {}
};

// Owning array of pointers. The constructor leaves every slot null; derived arrays create their
// elements in their own constructors (see CreateElements).
template <typename T>
class CQvPtrArray : public CQvArray<T*> {
    using Base = CQvArray<T*>;

public:
    explicit CQvPtrArray(std::uint32_t n, const char* objectName = "CQvPtrArray") : Base(n, objectName) {}
    CQvPtrArray(const CQvPtrArray&) = delete;
    CQvPtrArray& operator=(const CQvPtrArray&) = delete;
    // Slots are owned pointers: they are never left undefined, nor dropped without a delete.
    QvResult ResizeForOverwrite(std::uint32_t) = delete;
    QvResult Truncate(std::uint32_t) = delete;
    ~CQvPtrArray() override { DeleteAll(); }

    // Stores the element; the array now owns it. A different element already in the slot is
    // deleted. Storing the same pointer in two slots is not allowed (-3, nothing changes).
    QvResult SetAt(std::uint32_t index, T* const& element) override {
        if (index >= this->GetCount()) return QV_E_BAD_POSITION;
        T* old = this->m_storage[index];
        if (old == element) return QV_OK;
        if (element && Contains(element)) return QV_E_BAD_REQUEST;
        this->m_storage[index] = element;
        delete old;
        return QV_OK;
    }

    // Hands the element in the slot to the caller and leaves the slot null (null when out of range).
    T* Detach(std::uint32_t index) {
        if (index >= this->GetCount()) return nullptr;
        return std::exchange(this->m_storage[index], nullptr);
    }

    // Exchanges two slots (ownership stays in the array); -2 when either index is out of range.
    QvResult Swap(std::uint32_t a, std::uint32_t b) {
        if (a >= this->GetCount() || b >= this->GetCount()) return QV_E_BAD_POSITION;
        std::swap(this->m_storage[a], this->m_storage[b]);
        return QV_OK;
    }

    // Pointer to the element, or null when index >= count or the slot is empty.
    T* Get(std::uint32_t index) const { return index < this->GetCount() ? this->m_storage[index] : nullptr; }

    // Deletes every element; every slot becomes null.
    QvResult ZeroAll() override {
        DeleteAll();
        return QV_OK;
    }

    // Only null, or a single element into an array of one, can be filled in: one pointer in
    // several slots would be deleted several times (-3, nothing changes).
    QvResult Fill(T* const& element) override {
        if (!element) return ZeroAll();
        if (this->GetCount() != 1) return QV_E_BAD_REQUEST;
        return SetAt(0, element);
    }

    // Deletes every element, then replaces the storage by n null slots.
    QvResult Resize(std::uint32_t n) override {
        DeleteAll();
        return Base::Resize(n);
    }

    // Deletes every element and releases the storage.
    QvResult FreeStorage() override {
        DeleteAll();
        return Base::FreeStorage();
    }

protected:
    // Fills every slot with make(index); a null result or a failed allocation sets the object's
    // code to -1 (the slots created so far stay owned).
    template <typename Make>
    void CreateElements(Make make) {
        if (this->m_lastError != QV_OK) return;
        for (std::uint32_t i = 0; i < this->GetCount(); ++i) {
            T* element = nullptr;
            try {
                element = make(i);
            } catch (const std::bad_alloc&) {
                element = nullptr;
            }
            if (!element) {
                this->m_lastError = QV_E_NO_MEMORY;
                return;
            }
            this->m_storage[i] = element;
        }
    }

private:
    bool Contains(const T* element) const {
        return std::find(this->m_storage.begin(), this->m_storage.end(), element) != this->m_storage.end();
    }
    void DeleteAll() {
        for (T*& element : this->m_storage) delete std::exchange(element, nullptr);
    }
};
