# Writes the SHA-256 checksum of FILE to FILE.sha256 (the program's damage check reads it at start).
file(SHA256 "${FILE}" sum)
file(WRITE "${FILE}.sha256" "${sum}\n")
