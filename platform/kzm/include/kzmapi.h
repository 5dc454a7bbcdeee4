/* What libqvtkzm exports.  The library is built with hidden visibility:
 * a declaration marked KZM_API is part of its interface, everything else
 * stays inside it.  Plain C, so that the C client header can use it. */
#ifndef KZMAPI_H
#define KZMAPI_H

#define KZM_API __attribute__((visibility("default")))

#endif
