# Copies the text file INPUT to OUTPUT with Windows line ends (CR LF), for
# the texts of the Windows zip, which Notepad and the console show line by
# line only so:
#   cmake -DINPUT=README.md -DOUTPUT=README.txt -P cmake/crlf.cmake
# Line ends that are CR LF already stay as they are.
file(READ ${INPUT} text)
string(REPLACE "\r\n" "\n" text "${text}")
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE ${OUTPUT} "${text}")
