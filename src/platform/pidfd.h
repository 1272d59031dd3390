// <sys/pidfd.h> for C++. The header of glibc 2.36 as Debian 12 first shipped it declares the
// functions without C linkage, so C++ callers referred to mangled names that libc does not have
// and the link failed; a later update of the same package mends the header. Declaring the
// include's contents extern "C" here is right for both.
#pragma once

extern "C" {
#include <sys/pidfd.h>
}
