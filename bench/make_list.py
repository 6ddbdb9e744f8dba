#!/usr/bin/env python3
"""Writes a list answer of N items with 7 fields each: make_list.py N > file"""
import json
import sys

n = int(sys.argv[1])
items = [
    {
        "id": f"app_{i:06d}",
        "name": f"service-{i}",
        "slug": f"service-{i}",
        "source_type": "upload",
        "image_url": f"registry.local/apps/service-{i}:v{i % 17}",
        "replicas": i % 5,
        "port": 8000 + i % 100,
    }
    for i in range(n)
]
json.dump({"apps": items}, sys.stdout)
