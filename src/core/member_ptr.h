// The class and the type a pointer to a data member names, for field lists
// that are written as one line per member (&Record::name).
#pragma once

namespace core {

template <typename>
struct MemberPtr;
template <typename C, typename T>
struct MemberPtr<T C::*> {
    using Class = C;
    using Type = T;
};
// The class of the member `M` points to.
template <auto M>
using MemberClass = typename MemberPtr<decltype(M)>::Class;
// The type of that member.
template <auto M>
using MemberType = typename MemberPtr<decltype(M)>::Type;

}  // namespace core
