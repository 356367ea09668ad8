// Object-store request signing (AWS Signature Version 4).
