// The version note of a shared library (owner and type in sechttp_version.h). Written in
// assembly because only the assembler can give a section the note type that makes the linker
// put it into a PT_NOTE segment, where a process that loaded the library finds it. No symbol:
// the module still exports `sechttp` alone.
#include "sechttp_version.h"

#define SECHTTP_STR2(x) #x
#define SECHTTP_STR(x) SECHTTP_STR2(x)

__asm__(
    ".pushsection .note.sechttp.version,\"a\",%note\n"
    ".balign 4\n"
    ".long 2f - 1f\n"  // namesz: the owner with its NUL
    ".long 4f - 3f\n"  // descsz: the version with its NUL
    ".long " SECHTTP_STR(SECHTTP_VERSION_NOTE_TYPE) "\n"
    "1: .asciz \"" SECHTTP_VERSION_NOTE_OWNER "\"\n"
    "2: .balign 4\n"
    "3: .asciz \"" SECHTTP_VERSION "\"\n"
    "4: .balign 4\n"
    ".popsection\n");
