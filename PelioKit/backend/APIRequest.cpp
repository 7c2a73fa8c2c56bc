/*
 * Keeps a request's headers as an ordered list of name and value pairs, so they go on the wire in
 * the order set, and matches names case-insensitively.
 */
#include "APIRequest.h"

namespace pelio {

void APIRequest::setHeader(const QByteArray& name, const QByteArray& value) {
    for (auto& header : headers) {
        if (header.first.compare(name, Qt::CaseInsensitive) == 0) {
            header.second = value;
            return;
        }
    }
    // A name not yet present goes at the end, after every header set before it.
    headers.append({name, value});
}

std::optional<QByteArray> APIRequest::header(const QByteArray& name) const {
    for (const auto& header : headers) {
        if (header.first.compare(name, Qt::CaseInsensitive) == 0)
            return header.second;
    }
    return std::nullopt;
}

} // namespace pelio
