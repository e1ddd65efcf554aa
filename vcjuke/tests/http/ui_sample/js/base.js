var base = "sample";
