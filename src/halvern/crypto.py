"""Gradient encryption for the Orvek network (stand-in for the outside crypto module).

A task owner holds a ``TaskEncryption`` key pair and hands out its public key;
trainers encrypt each compressed gradient to that key with ``encrypt_gradient``;
only the key pair's owner can ``decrypt`` it.

The scheme is an ECIES-style sealed box: an ephemeral X25519 key agreement with
the task's public key, HKDF-SHA256 to derive a one-time AES-256-GCM key, and
AES-GCM over the data. Tampered, truncated, foreign or plain data fails to
decrypt with ``DecryptionError``.

Encrypted layout (bytes)::

    b"HVG1" | ephemeral X25519 public key (32) | nonce (12) | AES-GCM ciphertext and tag (len(data) + 16)
"""

from __future__ import annotations

import os

from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

__all__ = ["DecryptionError", "TaskEncryption", "encrypt_gradient", "decrypt_gradient", "PUBLIC_KEY_SIZE"]

MAGIC = b"HVG1"
PUBLIC_KEY_SIZE = 32
NONCE_SIZE = 12
TAG_SIZE = 16
HEADER_SIZE = len(MAGIC) + PUBLIC_KEY_SIZE + NONCE_SIZE
_HKDF_INFO = b"halvern gradient encryption v1"


class DecryptionError(ValueError):
    """The data was not encrypted to this key, or was altered on the way."""


def _raw_public(key: X25519PublicKey) -> bytes:
    return key.public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def _derive_key(shared: bytes, ephemeral_public: bytes, recipient_public: bytes) -> bytes:
    # Both public keys are bound into the derived key, so a ciphertext cannot be
    # replayed under another recipient or another ephemeral key.
    hkdf = HKDF(algorithm=hashes.SHA256(), length=32, salt=None,
                info=_HKDF_INFO + ephemeral_public + recipient_public)
    return hkdf.derive(shared)


def _require_bytes(value, name: str) -> bytes:
    if not isinstance(value, (bytes, bytearray, memoryview)):
        raise TypeError(f"{name} must be bytes, not {type(value).__name__}")
    return bytes(value)


def encrypt_gradient(data: bytes, public_key: bytes) -> bytes:
    """Encrypts ``data`` to the task's 32-byte X25519 ``public_key``; returns bytes."""
    data = _require_bytes(data, "data")
    public_key = _require_bytes(public_key, "public_key")
    if len(public_key) != PUBLIC_KEY_SIZE:
        raise ValueError(f"public_key must be {PUBLIC_KEY_SIZE} bytes (a raw X25519 key), got {len(public_key)}")
    recipient = X25519PublicKey.from_public_bytes(public_key)
    ephemeral = X25519PrivateKey.generate()
    ephemeral_public = _raw_public(ephemeral.public_key())
    key = _derive_key(ephemeral.exchange(recipient), ephemeral_public, public_key)
    nonce = os.urandom(NONCE_SIZE)
    sealed = AESGCM(key).encrypt(nonce, data, MAGIC + ephemeral_public)
    return MAGIC + ephemeral_public + nonce + sealed


class TaskEncryption:
    """A task's X25519 key pair. Without ``private_key`` a fresh pair is made."""

    def __init__(self, private_key: bytes | None = None):
        if private_key is None:
            self._private = X25519PrivateKey.generate()
        else:
            raw = _require_bytes(private_key, "private_key")
            if len(raw) != PUBLIC_KEY_SIZE:
                raise ValueError(f"private_key must be {PUBLIC_KEY_SIZE} bytes, got {len(raw)}")
            self._private = X25519PrivateKey.from_private_bytes(raw)
        self._public = _raw_public(self._private.public_key())

    @property
    def public_key(self) -> bytes:
        return self._public

    def get_public_key_hex(self) -> str:
        """The public key as 64 lower-case hexadecimal digits, without "0x"."""
        return self._public.hex()

    def private_key_bytes(self) -> bytes:
        """The raw private key, for the owner to keep the pair across restarts."""
        return self._private.private_bytes(serialization.Encoding.Raw, serialization.PrivateFormat.Raw,
                                           serialization.NoEncryption())

    def decrypt(self, data: bytes) -> bytes:
        """Decrypts data made by ``encrypt_gradient`` for this key; raises DecryptionError otherwise."""
        data = _require_bytes(data, "data")
        if len(data) < HEADER_SIZE + TAG_SIZE or not data.startswith(MAGIC):
            raise DecryptionError(f"not an encrypted gradient ({len(data)} bytes without the {MAGIC!r} header)")
        ephemeral_public = data[len(MAGIC):len(MAGIC) + PUBLIC_KEY_SIZE]
        nonce = data[len(MAGIC) + PUBLIC_KEY_SIZE:HEADER_SIZE]
        ephemeral = X25519PublicKey.from_public_bytes(ephemeral_public)
        try:
            shared = self._private.exchange(ephemeral)
        except ValueError as exc:  # an all-zero shared secret: a malformed ephemeral key
            raise DecryptionError("invalid ephemeral key in encrypted gradient") from exc
        key = _derive_key(shared, ephemeral_public, self._public)
        try:
            return AESGCM(key).decrypt(nonce, data[HEADER_SIZE:], MAGIC + ephemeral_public)
        except InvalidTag:
            raise DecryptionError("encrypted gradient does not authenticate: wrong key or altered data") from None

    def __repr__(self) -> str:  # never shows the private key
        return f"TaskEncryption(public_key={self.get_public_key_hex()!r})"


def decrypt_gradient(data: bytes, encryption: TaskEncryption | bytes) -> bytes:
    """Decrypts ``data`` with a ``TaskEncryption`` or its raw 32-byte private key."""
    if not isinstance(encryption, TaskEncryption):
        encryption = TaskEncryption(encryption)
    return encryption.decrypt(data)
