// Entry of the USB service. It only exits until the service itself is built.
int main() { return 0; }
