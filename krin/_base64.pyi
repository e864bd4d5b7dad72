"""The reader's payload decoder."""

from collections.abc import Buffer

def decode_into(text: Buffer, out: Buffer) -> bool:
    """Decode base64 text into the writable buffer out, which it must fill exactly."""
