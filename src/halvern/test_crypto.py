"""The gradient encryption stand-in: authenticated public-key encryption."""
import pytest

from halvern.crypto import DecryptionError, TaskEncryption, decrypt_gradient, encrypt_gradient


def test_round_trip_through_the_public_key_hex():
    owner = TaskEncryption()
    key_hex = owner.get_public_key_hex()
    assert len(key_hex) == 64 and not key_hex.startswith("0x") and key_hex == key_hex.lower()
    data = bytes(range(256)) * 3
    sealed = encrypt_gradient(data, bytes.fromhex(key_hex))
    assert isinstance(sealed, bytes) and data not in sealed
    assert owner.decrypt(sealed) == data
    assert decrypt_gradient(sealed, owner) == data
    assert decrypt_gradient(sealed, owner.private_key_bytes()) == data
    # Fresh ephemeral key and nonce every time.
    assert encrypt_gradient(data, owner.public_key) != sealed
    assert owner.decrypt(encrypt_gradient(b"", owner.public_key)) == b""


def test_foreign_plain_and_altered_data_do_not_decrypt():
    owner, stranger = TaskEncryption(), TaskEncryption()
    sealed = encrypt_gradient(b"gradient code", owner.public_key)
    with pytest.raises(DecryptionError):
        stranger.decrypt(sealed)
    with pytest.raises(DecryptionError):
        owner.decrypt(b"gradient code")  # plain bytes
    with pytest.raises(DecryptionError):
        owner.decrypt(b"")
    for position in [0, 10, 40, len(sealed) - 1]:
        altered = bytearray(sealed)
        altered[position] ^= 1
        with pytest.raises(DecryptionError):
            owner.decrypt(bytes(altered))
    with pytest.raises(DecryptionError):
        owner.decrypt(sealed[:-1])


def test_bad_keys_and_types():
    with pytest.raises(ValueError, match="32 bytes"):
        encrypt_gradient(b"x", b"\x01" * 31)
    with pytest.raises(TypeError):
        encrypt_gradient("text", TaskEncryption().public_key)
    with pytest.raises(ValueError):
        TaskEncryption(b"short")
    owner = TaskEncryption()
    assert TaskEncryption(owner.private_key_bytes()).get_public_key_hex() == owner.get_public_key_hex()
    assert owner.private_key_bytes().hex() not in repr(owner)
