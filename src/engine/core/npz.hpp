#pragma once

#include "core/error.hpp"

#include <Eigen/Core>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace morcela::core {

// Array bytes are kept little-endian and copied to and from native values as is.
static_assert(std::endian::native == std::endian::little, "NPY support assumes a little-endian host");

// Every malformed .npy/.npz input and every failed write ends here.
class NpyError : public InputError {
public:
    using InputError::InputError;
};

enum class NpyDtype : std::uint8_t { Int32, Int64, UInt8, Float32, Float64, Bool };

std::size_t npy_itemsize(NpyDtype dtype);
// "int32", "float64", ... for messages.
std::string_view npy_dtype_name(NpyDtype dtype);
// The descr numpy writes: "<i4", "<i8", "|u1", "<f4", "<f8", "|b1".
std::string_view npy_descr(NpyDtype dtype);
// Python tuple form: "()", "(3,)", "(3, 4)".
std::string npy_shape_string(const std::vector<std::size_t>& shape);

template <typename T> struct NpyDtypeOf;
template <> struct NpyDtypeOf<std::int32_t> { static constexpr NpyDtype value = NpyDtype::Int32; };
template <> struct NpyDtypeOf<std::int64_t> { static constexpr NpyDtype value = NpyDtype::Int64; };
template <> struct NpyDtypeOf<std::uint8_t> { static constexpr NpyDtype value = NpyDtype::UInt8; };
template <> struct NpyDtypeOf<float> { static constexpr NpyDtype value = NpyDtype::Float32; };
template <> struct NpyDtypeOf<double> { static constexpr NpyDtype value = NpyDtype::Float64; };
template <> struct NpyDtypeOf<bool> { static constexpr NpyDtype value = NpyDtype::Bool; };

template <typename T>
concept NpyElement = requires { NpyDtypeOf<T>::value; };

// An n-d array as stored in a .npy file: dtype, shape (any rank, 0-d is a scalar)
// and the element bytes in C order. Invariant: bytes().size() == size() * itemsize().
class NpyArray {
public:
    // An empty float64 array of shape (0,).
    NpyArray() = default;
    // Raw little-endian C-order bytes; throws NpyError when their size does not fit the shape.
    NpyArray(NpyDtype dtype, std::vector<std::size_t> shape, std::vector<std::uint8_t> bytes);

    template <NpyElement T>
    NpyArray(const std::vector<T>& values, std::vector<std::size_t> shape);
    // A 1-d array.
    template <NpyElement T>
    explicit NpyArray(const std::vector<T>& values) : NpyArray(values, {values.size()}) {}

    NpyDtype dtype() const { return dtype_; }
    const std::vector<std::size_t>& shape() const { return shape_; }
    std::size_t ndim() const { return shape_.size(); }
    std::size_t size() const { return bytes_.size() / npy_itemsize(dtype_); }
    std::size_t itemsize() const { return npy_itemsize(dtype_); }
    const std::vector<std::uint8_t>& bytes() const { return bytes_; }

    // The elements in C order; throws NpyError unless T matches the dtype exactly.
    template <NpyElement T>
    std::vector<T> as() const;

    bool operator==(const NpyArray&) const = default;

private:
    void require_dtype(NpyDtype wanted) const;

    NpyDtype dtype_ = NpyDtype::Float64;
    std::vector<std::size_t> shape_{0};
    std::vector<std::uint8_t> bytes_;
};

// Whole .npy file contents <-> array. Reading accepts format versions 1.0, 2.0
// and 3.0; fortran_order arrays are transposed into C order. Writing produces
// what numpy.save writes (format 1.0). Arrays have at most 64 dimensions.
NpyArray parse_npy(std::span<const std::uint8_t> bytes);
NpyArray parse_npy(std::vector<std::uint8_t>&& bytes);  // reuses the buffer
std::vector<std::uint8_t> serialize_npy(const NpyArray& array);

// An .npz archive: one "<name>.npy" entry per array, keyed by <name>.
using NpzArrays = std::map<std::string, NpyArray>;

// What a reader expects of an archive.
struct NpzExpect {
    // The arrays wanted; the others are skipped unread. Empty: every array.
    std::vector<std::string> names;
    // The most elements one array may hold.
    std::uint64_t max_elements = std::numeric_limits<std::uint64_t>::max();
};

// Reads stored and deflated entries; entries not ending in ".npy" are skipped. An entry
// whose recorded size exceeds an .npy header plus max_elements values of the widest
// dtype is refused before anything is allocated or inflated; an array whose shape holds
// more than max_elements is refused as well.
NpzArrays read_npz(const std::filesystem::path& path, const NpzExpect& expect = {});
// Writes through a temporary file in the same folder renamed over the target;
// on failure the target is untouched. Keys must be non-empty. deflate_level 1-9 (0: the default).
class TemporaryFile;
struct PackedZipMember;
// The archive into an open temporary file, left uncommitted (write_npz without the rename).
void write_npz_into(TemporaryFile& file, const NpzArrays& arrays, bool compressed = false, int deflate_level = 0);

// An array held elsewhere: dtype, shape and its C-order bytes, borrowed for the write.
struct NpyView {
    NpyDtype dtype = NpyDtype::Float64;
    std::vector<std::size_t> shape;
    std::span<const std::uint8_t> bytes;
    // The member deflated ahead by pack_npy_member from this same view, else none.
    std::shared_ptr<const PackedZipMember> packed{};
};
// Deflates the view now as a member of a compressed archive at deflate_level, for a later
// write_npz_views_into given it in the view (the same view and level).
std::shared_ptr<const PackedZipMember> pack_npy_member(const std::string& name, const NpyView& view,
                                                       int deflate_level);
// As write_npz_into, members in the given order, without copying the arrays. Throws NpyError
// when a view's bytes do not fit its shape.
void write_npz_views_into(TemporaryFile& file, const std::vector<std::pair<std::string, NpyView>>& arrays,
                          bool compressed = false, int deflate_level = 0);
void write_npz(const std::filesystem::path& path, const NpzArrays& arrays, bool compressed = false,
               int deflate_level = 0);

// Eigen <-> 2-d arrays of shape (rows, cols), converting between Eigen's
// storage order and C order; e.g. MatrixX3d <-> float64 (n, 3), MatrixX3i <-> int32 (n, 3).
template <typename Derived>
NpyArray npy_from_eigen(const Eigen::MatrixBase<Derived>& matrix);
// Throws NpyError on a dtype or shape that does not fit Matrix. A 1-d array of
// length n is accepted for a column vector type as n x 1.
template <typename Matrix>
Matrix npy_to_eigen(const NpyArray& array);

// ---- template definitions ----

namespace npy_detail {

template <typename T> inline void store(std::uint8_t* out, const T& value) {
    if constexpr (std::is_same_v<T, bool>) {
        *out = value ? 1 : 0;
    } else {
        std::memcpy(out, &value, sizeof(T));
    }
}

template <typename T> inline T load(const std::uint8_t* in) {
    if constexpr (std::is_same_v<T, bool>) {
        return *in != 0;
    } else {
        T value;
        std::memcpy(&value, in, sizeof(T));
        return value;
    }
}

std::size_t checked_element_count(const std::vector<std::size_t>& shape);

}  // namespace npy_detail

template <NpyElement T>
NpyArray::NpyArray(const std::vector<T>& values, std::vector<std::size_t> shape)
    : dtype_(NpyDtypeOf<T>::value), shape_(std::move(shape)) {
    const std::size_t count = npy_detail::checked_element_count(shape_);
    if (count != values.size()) {
        throw NpyError("NPY array of shape " + npy_shape_string(shape_) + " needs " + std::to_string(count) +
                       " values, got " + std::to_string(values.size()));
    }
    constexpr std::size_t item = sizeof(T);
    bytes_.resize(count * item);
    if constexpr (std::is_same_v<T, bool>) {
        for (std::size_t i = 0; i < count; ++i) bytes_[i] = values[i] ? 1 : 0;
    } else if (count > 0) {
        std::memcpy(bytes_.data(), values.data(), bytes_.size());
    }
}

template <NpyElement T>
std::vector<T> NpyArray::as() const {
    require_dtype(NpyDtypeOf<T>::value);
    const std::size_t count = size();
    std::vector<T> out(count);
    if constexpr (std::is_same_v<T, bool>) {
        for (std::size_t i = 0; i < count; ++i) out[i] = bytes_[i] != 0;
    } else if (count > 0) {
        std::memcpy(out.data(), bytes_.data(), bytes_.size());
    }
    return out;
}

template <typename Derived>
NpyArray npy_from_eigen(const Eigen::MatrixBase<Derived>& matrix) {
    using Scalar = typename Derived::Scalar;
    static_assert(NpyElement<Scalar>, "no NPY dtype for this Eigen scalar type");
    const auto rows = static_cast<std::size_t>(matrix.rows());
    const auto cols = static_cast<std::size_t>(matrix.cols());
    constexpr std::size_t item = sizeof(Scalar);
    std::vector<std::uint8_t> bytes(rows * cols * item);
    std::uint8_t* out = bytes.data();
    for (Eigen::Index i = 0; i < matrix.rows(); ++i) {
        for (Eigen::Index j = 0; j < matrix.cols(); ++j) {
            npy_detail::store<Scalar>(out, matrix(i, j));
            out += item;
        }
    }
    return NpyArray(NpyDtypeOf<Scalar>::value, {rows, cols}, std::move(bytes));
}

template <typename Matrix>
Matrix npy_to_eigen(const NpyArray& array) {
    using Scalar = typename Matrix::Scalar;
    static_assert(NpyElement<Scalar>, "no NPY dtype for this Eigen scalar type");
    constexpr NpyDtype wanted = NpyDtypeOf<Scalar>::value;
    constexpr int fixed_rows = Matrix::RowsAtCompileTime;
    constexpr int fixed_cols = Matrix::ColsAtCompileTime;

    const auto& shape = array.shape();
    std::size_t rows = 0;
    std::size_t cols = 0;
    bool fits = array.dtype() == wanted;
    if (shape.size() == 2) {
        rows = shape[0];
        cols = shape[1];
    } else if (shape.size() == 1 && fixed_cols == 1) {
        rows = shape[0];
        cols = 1;
    } else {
        fits = false;
    }
    if (fixed_rows != Eigen::Dynamic && rows != static_cast<std::size_t>(fixed_rows)) fits = false;
    if (fixed_cols != Eigen::Dynamic && cols != static_cast<std::size_t>(fixed_cols)) fits = false;
    if (rows > static_cast<std::size_t>(Eigen::NumTraits<Eigen::Index>::highest()) ||
        cols > static_cast<std::size_t>(Eigen::NumTraits<Eigen::Index>::highest())) {
        fits = false;
    }
    if (!fits) {
        const std::string want_rows = fixed_rows == Eigen::Dynamic ? "n" : std::to_string(fixed_rows);
        const std::string want_cols = fixed_cols == Eigen::Dynamic ? "m" : std::to_string(fixed_cols);
        throw NpyError("expected a " + std::string(npy_dtype_name(wanted)) + " array of shape (" + want_rows +
                       ", " + want_cols + "), got " + std::string(npy_dtype_name(array.dtype())) + " " +
                       npy_shape_string(shape));
    }

    Matrix matrix;
    matrix.resize(static_cast<Eigen::Index>(rows), static_cast<Eigen::Index>(cols));
    const std::uint8_t* in = array.bytes().data();
    constexpr std::size_t item = sizeof(Scalar);
    for (Eigen::Index i = 0; i < matrix.rows(); ++i) {
        for (Eigen::Index j = 0; j < matrix.cols(); ++j) {
            matrix(i, j) = npy_detail::load<Scalar>(in);
            in += item;
        }
    }
    return matrix;
}

}  // namespace morcela::core
