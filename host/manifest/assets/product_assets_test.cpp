int placeholder_unused2;
