#!/usr/bin/env python3
"""Seed corpora from a recorded online session.

Record the two directions of a session between a client and the runtime with a relay, e.g.
    socat -r c2s.bin -R s2c.bin TCP-LISTEN:<port>,reuseaddr TCP:127.0.0.1:<runtime port>
and point the client at <port>. Then
    fuzz/support/seeds_from_capture.py c2s.bin s2c.bin fuzz/corpus
writes the frames, router blocks, channel packages, service requests and tag payloads it finds
into the corpus folders of the targets that read them (files named after their content's hash,
so running it twice adds nothing). Large inputs are left out: seeds should be small.
"""
import hashlib
import os
import struct
import sys

MAGIC = 0xE8170100
MAX_SEED = 4096
# The fuzz node's own station and the station its client talks from (support/OnlineNode.h).
OWN_STATION = bytes.fromhex('0a0000000001')
CLIENT_STATION = bytes.fromhex('0a0000000003')


def frames(stream):
    pos = 0
    while pos + 8 <= len(stream):
        magic, length = struct.unpack_from('<II', stream, pos)
        if magic != MAGIC or length < 8 or pos + length > len(stream):
            break
        yield stream[pos:pos + length]
        pos += length


def router_split(block):
    """(protocol, payload) of a router block, or None."""
    if len(block) < 6 or block[0] != 0xC5 or (block[1] & 7) < 3:
        return None
    fixed = (block[1] & 7) * 2
    words = (block[5] & 0x0F) + (block[5] >> 4)
    header = (fixed + 2 * words + 3) // 4 * 4
    if header > len(block):
        return None
    return block[3], block[header:]


def to_node(block):
    """The block as the fuzz node's cable delivers it: to the node, from its client station."""
    b = bytearray(block)
    fixed = (b[1] & 7) * 2
    receiver, sender = b[5] & 0x0F, b[5] >> 4
    if receiver == 3:
        b[fixed:fixed + 6] = OWN_STATION
    if sender == 3:
        b[fixed + 6:fixed + 12] = CLIENT_STATION
    return bytes(b)


def package_sequence(packages):
    """Packages as the channel target reads them: each behind its 16-bit little-endian length."""
    return b''.join(struct.pack('<H', len(p)) + p for p in packages)


def messages(packages):
    """Reassembles the messages carried by the data blocks of one direction."""
    current, size = None, 0
    for p in packages:
        if len(p) < 12 or p[0] & 0x80 or p[0] & 0x7F != 1:
            continue
        if p[1] & 1 and len(p) >= 20:
            size = struct.unpack_from('<I', p, 12)[0]
            current = bytearray(p[20:])
        elif current is not None:
            current += p[12:]
        if current is not None and len(current) >= size:
            yield bytes(current[:size])
            current = None


def tag_payload(message):
    if len(message) < 4:
        return None
    header_size = struct.unpack_from('<H', message, 2)[0]
    return message[4 + header_size:]


def save(root, target, data):
    if data is None or len(data) > MAX_SEED:
        return
    folder = os.path.join(root, target)
    os.makedirs(folder, exist_ok=True)
    name = hashlib.sha1(data).hexdigest()[:16]
    with open(os.path.join(folder, name), 'wb') as f:
        f.write(data)


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    root = sys.argv[3]
    for path, towards_runtime in ((sys.argv[1], True), (sys.argv[2], False)):
        with open(path, 'rb') as f:
            stream = f.read()
        channel = []
        all_frames = list(frames(stream))
        # A long transfer repeats itself: the first and the last frames show every kind.
        sample = set(range(24)) | set(range(len(all_frames) - 8, len(all_frames)))
        for index, frame in enumerate(all_frames):
            split = router_split(frame[8:])
            if split is not None and split[0] == 64:
                channel.append(split[1])
            if towards_runtime and split is not None and index in sample:
                save(root, 'RouterBlock', to_node(frame[8:]))
                save(root, 'TcpFrames', frame)
        if towards_runtime:
            # The start of the session as one stream, and the channel's packages in runs.
            save(root, 'TcpFrames', b''.join(all_frames[:6]))
            for start in range(0, min(len(channel), 40), 4):
                save(root, 'ChannelPackages', package_sequence(channel[:start + 4]))
        for message in messages(channel):
            if towards_runtime:
                save(root, 'ServiceRequest', message)
            save(root, 'BinTagReader', tag_payload(message))


if __name__ == '__main__':
    main()
