untrusted comment: signature from minisign secret key
RWQeGNtY01zEFpZdVcfX3x9Qnm6KGFHQivH9ij+4NKtsnv7LvP/1Ar4C9FqZnrnkh4N5I/q7STREHnnxF+5zmqdxN3pH1BsA1wE=
trusted comment: version:1.0.0
Mj0mbe2pLP17sCJnHMAQXAe4dpZ6dvjr4+EnRwKH3ZNuENU38HYFVYYJ9Msow+642NFI+Z9l9Jr2cG0Cw+jkBw==
