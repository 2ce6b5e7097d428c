#!/usr/bin/env python3
"""Turns the emulator's shake answer (standard input) into the session token.

The token is the standard Base64 of the session record as the proxy encodes
it: {"userName":...,"token":...,"sessionId":...} in that order, no spaces,
'<', '>' and '&' as \\u escapes, followed by a line feed.
"""
import base64
import json
import sys


def encode_text(value):
    text = json.dumps(value, ensure_ascii=False)
    return (text.replace("<", "\\u003c").replace(">", "\\u003e").replace("&", "\\u0026")
            .replace("\u2028", "\\u2028").replace("\u2029", "\\u2029"))


def member(data, name):
    # The proxy matches the names ignoring case when no exact key exists.
    if name in data:
        return data[name]
    for key, value in data.items():
        if key.lower() == name.lower():
            return value
    return ""


def main():
    answer = json.load(sys.stdin)
    data = answer["data"]
    record = "{" + ",".join(
        encode_text(name) + ":" + encode_text(member(data, name) or "")
        for name in ("userName", "token", "sessionId")) + "}\n"
    print(base64.b64encode(record.encode("utf-8")).decode("ascii"))


if __name__ == "__main__":
    main()
