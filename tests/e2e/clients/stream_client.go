// A Go program streaming a provider's answer with net/http as programs use it, with no proxy
// set-up of its own: the default transport takes the proxy from HTTPS_PROXY and the roots from
// SSL_CERT_FILE, which is all `verdaquin exec` or `verdaquin env` gives it.
//
// Usage: stream_client HOST
// POSTs a streamed request to https://HOST (/v1/chat/completions for api.openai.com, /v1/messages
// otherwise) and prints "got DATA" for each SSE data line as soon as it has read that line, so a
// test can hold the rest of the stream back until it has seen the first piece.
package main

import (
	"bufio"
	"fmt"
	"net/http"
	"os"
	"strings"
	"time"
)

const body = `{"model":"m","max_tokens":8,"stream":true,"messages":[{"role":"user","content":"hi"}]}`

func main() {
	if len(os.Args) != 2 {
		fmt.Fprintln(os.Stderr, "usage: stream_client HOST")
		os.Exit(2)
	}
	host := os.Args[1]
	path := "/v1/messages"
	if host == "api.openai.com" {
		path = "/v1/chat/completions"
	}
	client := &http.Client{Timeout: 60 * time.Second}
	response, err := client.Post("https://"+host+path, "application/json", strings.NewReader(body))
	if err != nil {
		fmt.Fprintln(os.Stderr, "request failed:", err)
		os.Exit(1)
	}
	defer response.Body.Close()
	if response.StatusCode != http.StatusOK {
		fmt.Fprintln(os.Stderr, "answered", response.Status)
		os.Exit(1)
	}
	lines := bufio.NewScanner(response.Body)
	for lines.Scan() {
		if line := lines.Text(); strings.HasPrefix(line, "data: ") {
			fmt.Println("got " + strings.TrimPrefix(line, "data: "))
		}
	}
	if err := lines.Err(); err != nil {
		fmt.Fprintln(os.Stderr, "stream failed:", err)
		os.Exit(1)
	}
}
