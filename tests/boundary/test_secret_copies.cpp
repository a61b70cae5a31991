// Which Python objects the boundary may wipe once a call is done with a key: only a bytes object
// nobody else holds. Anything Python code could still read must come back as it went in.
#include <gtest/gtest.h>

#include <string>

#include "boundary.h"

namespace {

std::string contents(PyObject* bytes) {
    return std::string(PyBytes_AS_STRING(bytes), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes)));
}

TEST(WipePrivateBytes, ZeroesAFreshBytesObjectThatOnlyTheCallerHolds) {
    PyObject* fresh = PyBytes_FromStringAndSize("a key of 24 bytes in all", 24);
    ASSERT_NE(fresh, nullptr);
    ASSERT_EQ(Py_REFCNT(fresh), 1);
    EXPECT_TRUE(vesperline::wipe_private_bytes(fresh));
    EXPECT_EQ(contents(fresh), std::string(24, '\0'));
    Py_DECREF(fresh);
}

TEST(WipePrivateBytes, LeavesEveryObjectThatOthersCanSeeAlone) {
    const std::string key = "a key of 24 bytes in all";
    PyObject* shared = PyBytes_FromStringAndSize(key.data(), 24);
    Py_INCREF(shared);  // a second holder, as a cache of the caller's would be
    PyObject* one_byte = PyBytes_FromStringAndSize("k", 1);      // the interpreter's singleton
    PyObject* empty = PyBytes_FromStringAndSize(nullptr, 0);      // likewise
    PyObject* subclass = PyObject_CallFunction(
        reinterpret_cast<PyObject*>(&PyType_Type), "s(O){}", "BytesChild", &PyBytes_Type);
    ASSERT_NE(subclass, nullptr);
    PyObject* child = PyObject_CallFunction(subclass, "y#", key.data(), Py_ssize_t{24});
    PyObject* array = PyByteArray_FromStringAndSize(key.data(), 24);
    ASSERT_TRUE(shared && one_byte && empty && child && array);

    EXPECT_FALSE(vesperline::wipe_private_bytes(shared));
    EXPECT_EQ(contents(shared), key);
    EXPECT_FALSE(vesperline::wipe_private_bytes(one_byte));
    EXPECT_EQ(contents(one_byte), "k");
    EXPECT_FALSE(vesperline::wipe_private_bytes(empty));
    EXPECT_FALSE(vesperline::wipe_private_bytes(child));
    EXPECT_EQ(contents(child), key);
    EXPECT_FALSE(vesperline::wipe_private_bytes(array));
    EXPECT_EQ(std::string(PyByteArray_AS_STRING(array), 24), key);

    for (PyObject* object : {shared, shared, one_byte, empty, child, subclass, array}) {
        Py_DECREF(object);
    }
}

}  // namespace
