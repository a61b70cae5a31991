// The records of every public function and method, in the order the module binds them, and the
// pieces of initialisation that belong to each callable's own source.
#pragma once

#include "boundary.h"

namespace vesperline {

extern const CallableRecord kRsaGenkey;
extern const CallableRecord kRsaPubDecrypt;
extern const CallableRecord kRsaPriDecrypt;
extern const CallableRecord kRsaPubEncrypt;
extern const CallableRecord kRsaPriEncrypt;
extern const CallableRecord kToAlgmtype;
extern const CallableRecord kAesEncrypt;
extern const CallableRecord kAesDecrypt;
extern const CallableRecord kHashMd5;
extern const CallableRecord kHashSha256;
extern const CallableRecord kHashMd5withfile;
extern const CallableRecord kHashSha256withfile;

// Initialisation support shared by the sources that build classes.

// Adds the "init Vesperline" traceback entry for a failed step and returns false.
bool init_step_failed(const char* source_path, int line);

// The __code__ made for `record` earlier in the initialisation (borrowed).
PyObject* code_of(const CallableRecord& record);

// The class AesType with the six variant values; null with the entry added on failure.
PyObject* build_aes_type_class();

// The class hash with its four static methods; null with the entry added on failure.
PyObject* build_hash_class();

}  // namespace vesperline
