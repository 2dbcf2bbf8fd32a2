// Small portability names shared by the runtime modules.
#ifndef KEST_OS_COMMON_H
#define KEST_OS_COMMON_H

// A socket is a plain descriptor; -1 means none.
typedef int SOCKET;

#endif // KEST_OS_COMMON_H
