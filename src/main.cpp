// Program entry (grows with the window shell).
int main() { return 0; }
